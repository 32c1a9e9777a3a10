// TarnHancUtils: ancillary data of SDI video, as plain C functions.
//
// Audio half: the HANC word stream of the bridge-chip cards (control, end, data
// and ADF words), SD embedded audio in AES3 subframes spread over the lines of a
// frame, a consistency analyzer for such a stream, and the audio word stream of
// the newest card family with its encoder and decoders.
//
// Second half: RP188 timecode packets in the 16-bit and 32-bit buffer forms,
// VITC from a captured line, caption characters from an EIA-708 packet, and
// ancillary packets in the vertical ancillary (VANC) area of a frame.
//
// Every function that reads words or bytes taken off a wire or out of a file is
// bounded by the length it is given: whatever the content, it never reads or
// writes outside the buffers it was handed. The encoders trust the caller for
// room: a line's or a frame's worth of output words.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define TARNHANC_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// HANC word stream (32-bit words)
// ---------------------------------------------------------------------------

// A control word has its top two bits set; bits 16-25 the line, bit 15 the end
// of the frame, bit 14 marks the packets that follow as vertical ancillary data.
#define HANC_CONTROL_WORD 0xC0000000u
#define HANC_CONTROL_END_OF_FRAME 0x00008000u
#define HANC_CONTROL_VANC 0x00004000u
// The end word: a control word with line 0 and the end of frame.
#define HANC_END_WORD 0xC0008000u
// Ancillary data flag: the three values 000, 3FF, 3FF in one three-value word.
#define HANC_ADF_WORD 0xBFFFFC00u

// Audio data packet ids (with their parity bits) of audio groups 1 to 4.
#define HANC_DID_AUDIO_GROUP1 0x2FFu
#define HANC_DID_AUDIO_GROUP2 0x1FDu
#define HANC_DID_AUDIO_GROUP3 0x1FBu
#define HANC_DID_AUDIO_GROUP4 0x2F9u

// Group mask bits of create_embed_audiosample and encode_hanc_frame.
#define HANC_GROUP1 0x04u
#define HANC_GROUP2 0x08u
#define HANC_GROUP3 0x10u
#define HANC_GROUP4 0x20u

// Flags bit: input samples are 16-bit (else 32-bit).
#define HANC_FLAG_16BIT 0x08u

// Video standards of the embedded-audio encoder.
#define HANC_STANDARD_625 0u
#define HANC_STANDARD_525 1u

// Entries in each line-distribution table (index = line number, entry 0 is 0).
#define HANC_DISTRIBUTION_625_ENTRIES 626u
#define HANC_DISTRIBUTION_525_ENTRIES 526u

// Frame descriptor of the encoders. The group state (data block numbers and
// channel-status positions of groups 1 to 4) lives in the descriptor and is kept
// by the caller from frame to frame. Field order is that of the 32-bit record;
// the output pointer is a native pointer.
typedef struct HancEncodeDescriptor {
  uint8_t data_block_number[4];  // 1 to 255, per group; after 255 comes 1
  uint32_t reserved1[3];
  uint8_t channel_status_position[4];  // 0 to 191, per group
  uint32_t reserved5[4];
  uint32_t v1[2];           // 64-bit value V1, low word first
  uint32_t* output;         // where the words are written
  uint32_t video_standard;  // HANC_STANDARD_625 or HANC_STANDARD_525
  uint32_t v2[2];
  uint32_t v3[2];
  uint32_t v4[2];
} HancEncodeDescriptor;

// Frame descriptor of the audio word stream decoders.
typedef struct HancDecodeDescriptor {
  int16_t* samples;          // output: interleaved 16-bit samples of the mask's channels
  uint32_t channel_mask;     // bit n = channel n (0-15)
  uint32_t sample_capacity;  // room at samples, in samples; nothing is written beyond it
  uint32_t sample_count;     // out: samples decoded
  uint32_t header[8];        // out: the stream's eight header words
  uint32_t reserved12[9];
  uint32_t selector;  // 0 embedded audio, 1 AES audio
} HancDecodeDescriptor;

// State of hanc_stream_analyzer, kept by the caller across frames.
typedef struct HancAnalyzerState {
  int32_t last_data_block_number[4];  // per group; set to -1 or 255 for "none" before the first frame
  int32_t reserved4[4];
  int32_t rp188_seen;          // out: 1 when the stream carried an RP188 packet
  uint32_t rp188_timecode[2];  // out: its 64-bit timecode word, low half first
} HancAnalyzerState;

// Writes the audio packets of one line for every group in the mask (ADF, header,
// four subframe words per sample, checksum) and advances the group state.
// Answers the number of words written; 0 (nothing written) when the line holds
// more samples than one packet can count (12 values a sample in an 8-bit DC).
TARNHANC_API int create_embed_audiosample(const void* samples, uint32_t* out, uint32_t channels,
                                          uint32_t flags, uint32_t sample_count, uint32_t group_mask,
                                          uint8_t* data_block_numbers, uint8_t* channel_status_positions);

// Spreads one SD frame of samples over its lines into desc->output, ending with
// the end word. Answers the number of packet groups written (one per line with
// samples); 0 and nothing written for a standard other than 625 or 525 lines.
TARNHANC_API int encode_hanc_frame(HancEncodeDescriptor* desc, const void* samples, uint32_t channels,
                                   uint32_t frame_samples, uint32_t flags, uint32_t group_mask);

// The samples-per-line table of a frame of the cadence, or null.
TARNHANC_API const uint32_t* get_embed_audio_distribution_array(uint32_t standard, uint32_t frame_index);

// Checks a HANC word stream: parity, data block number continuity, checksums,
// whole packets and more than 1600 group-1 sample sets. Reads at most
// min(word_count, 65536) words. Records an RP188 packet in the state.
TARNHANC_API bool hanc_stream_analyzer(const uint32_t* words, uint32_t word_count, HancAnalyzerState* state);

// ---------------------------------------------------------------------------
// Audio word stream of the newest card family
// ---------------------------------------------------------------------------

// Sample word: bit 0 end of stream, bit 1 channel-status bit, bit 2 start of a
// channel-status block, bits 3-6 channel, bit 7 selector (0 embedded, 1 AES),
// bits 8-31 the sample, most significant bits first.
#define QUILL_WORD_END 0x00000001u
#define QUILL_WORD_AES 0x00000080u
#define QUILL_HEADER_WORDS 8u
// The AES decoder stops after this many sample sets.
#define QUILL_AES_MAX_SETS 2003u

// Writes the eight header words (V1, V4, V3, V2) and one word per sample to
// desc->output, then the end word. Answers the number of sample words.
TARNHANC_API int encode_hanc_frame_ex(void* reserved, HancEncodeDescriptor* desc, const void* samples,
                                      uint32_t channels, uint32_t samples_per_channel, uint32_t flags);

// Decodes the sample words (after the header) of the descriptor's selector and
// mask into desc->samples. Stops at the end word, after word_count words, or
// when the next sample would not fit in desc->sample_capacity. False for null
// arguments.
TARNHANC_API bool quill_emb_decoder(void* reserved, const uint32_t* words, uint32_t word_count,
                                    HancDecodeDescriptor* desc);

// Decodes nothing: the sample count becomes 0.
TARNHANC_API bool quill_aes_decoder(void* reserved, const void* reserved2, HancDecodeDescriptor* desc);

// Copies the header into the descriptor and decodes the stream's samples by
// the descriptor's selector. False for null arguments or a stream shorter than
// its header.
TARNHANC_API bool hanc_decoder_ex(void* reserved, const uint32_t* stream, uint32_t word_count,
                                  HancDecodeDescriptor* desc);

// ---------------------------------------------------------------------------
// RP188, VITC, captions, VANC
// ---------------------------------------------------------------------------

#define RP188_PACKET_WORDS_16BIT 23
#define RP188_USER_WORDS 16u

// Builds an RP188 packet: card type 7 the 16-bit form (23 words); card types
// 13 and 17 to 24 the 32-bit form (19 words, 20 with the control word). Answers
// the words written; 0 and nothing written for any other card type.
TARNHANC_API int create_rp188_pkt(uint32_t card_type, void* buffer, uint32_t line, int write_control_word,
                                  uint32_t timecode_low, uint32_t timecode_high, uint32_t distributed_low,
                                  uint32_t distributed_high);

// The 64-bit timecode word of an RP188 packet from its first user word. Takes
// value_count values (at most 16 are used) and never reads more than
// value_count words. 0 for a card type without a packet form.
TARNHANC_API uint64_t decode_rp188_packet(uint32_t card_type, const void* user_words, uint32_t value_count);

// VITC from line `line` of a V210 buffer of 720-pixel lines (1920 bytes each).
// False when the line is not wholly inside the buffer or holds no VITC; the out
// word is left untouched then.
TARNHANC_API bool tarn_vitc_decoder_10bit_v210(const void* buffer, uint32_t buffer_bytes, uint32_t line,
                                               uint64_t* timecode);

// VITC from line `line` of an 8-bit buffer (memory formats ARGB_PC, 2VUY, BGR).
// False for another format, a line not wholly inside the buffer, or no VITC.
TARNHANC_API bool tarn_vitc_decoder_8bit_fmt(const void* buffer, uint32_t buffer_bytes,
                                             uint32_t pixels_per_line, uint32_t memory_format, uint32_t line,
                                             uint64_t* timecode);

// Caption characters of an EIA-708 packet's user words into text (always
// terminated when text_size > 0). Answers the number of characters written.
TARNHANC_API int decode_eia_708b_pkt(void* reserved, const uint16_t* words, uint32_t word_count,
                                     uint32_t sdid, char* text, uint32_t text_size);

// Finds the ancillary packet with the given DID. Card type 7: buffer_size bytes
// of V210 lines of pixels_per_line; the word-stream card types: buffer_size
// words. At most values_capacity values are stored; *count tells how many.
// Answers 0 when found (card type 7: also when searched to the end, with *count
// 0), -1 when not found, cut short by a partial line, or for other card types.
TARNHANC_API int vanc_pkt_extract(uint32_t card_type, void* reserved, const void* buffer,
                                  uint32_t buffer_size, uint32_t pixels_per_line, uint32_t did,
                                  uint32_t* dbn_or_sdid, uint32_t* count, uint16_t* values,
                                  uint32_t values_capacity, uint32_t* line);

// Writes values into the luma (part 0) or chroma (part 1) positions of a V210
// line, six at a time; the last group is padded with blanking values. Card type
// 7 only. Answers 0.
TARNHANC_API int vanc_pkt_insert(uint32_t card_type, uint32_t part, void* reserved, const uint16_t* values,
                                 uint32_t count, void* v210_line);

// Fills line_count V210 lines: chroma 0x200, luma 0x100 + line index. Kinds 0
// and 1 leave the buffer untouched. Answers 0.
TARNHANC_API int tarn_init_vanc_buffer(void* reserved, uint32_t kind, uint32_t pixels_per_line,
                                       uint32_t line_count, void* buffer);

#ifdef __cplusplus
}
#endif
