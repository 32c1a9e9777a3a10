// The library's reports: their texts are read by people and tools, so they are
// checked word for word.
#include <gtest/gtest.h>
#include <tarn/debug_sink.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TarnHancUtils.h"
#include "hanc_test_util.h"

namespace {

// Provokes one report at a time and compares its wording with a fixed text. Stream cases start
// from the encoded audio built here, damage one packet found by FindAudioPackets and run the
// analyzer over it; other cases call a decoder or the VANC extractor on small hand-made words.
// Debug reports are read through a capture object, while the VITC decoder's message is read from
// standard output.
std::vector<uint32_t> TwoLinesOfAudio() {
  std::vector<uint32_t> words(512, 0);
  std::vector<uint16_t> in(16 * 4, 0x1234);
  HancEncodeDescriptor d{};
  std::memset(d.data_block_number, 0x20, 4);
  d.output = words.data();
  d.video_standard = HANC_STANDARD_625;
  encode_hanc_frame(&d, in.data(), 4, 7, HANC_FLAG_16BIT, HANC_GROUP1);  // lines 9 (3) and 10 (3), 11 (1)
  return words;
}

TEST(Reports, DebugTraceTexts) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string expected;
  };
  const Case cases[] = {
      {"broken block number",
       [] {
         auto w = TwoLinesOfAudio();
         auto p = hanc_test::FindAudioPackets(w);
         w[p[1].header] = (w[p[1].header] & ~(0x3FFu << 10)) | hanc_test::Parity10(0x30) << 10;
         // Keeps the checksum valid, so the block number is the sole damage.
         hanc_test::FixChecksum(w, p[1]);
         HancAnalyzerState st{{-1, -1, -1, -1}};
         hanc_stream_analyzer(w.data(), uint32_t(w.size()), &st);
       },
       "Line 10 Error broken DBN Value old 20 new 30 "},
      {"checksum",
       [] {
         auto w = TwoLinesOfAudio();
         auto p = hanc_test::FindAudioPackets(w);
         w[p[0].checksum] = 0x123;
         HancAnalyzerState st{{-1, -1, -1, -1}};
         hanc_stream_analyzer(w.data(), uint32_t(w.size()), &st);
       },
       "[Line No: 9 DBN : 20]Error Expected Checksum 123 calculted checksum "},
      {"parity",
       [] {
         auto w = TwoLinesOfAudio();
         auto p = hanc_test::FindAudioPackets(w);
         // Bit 28 is the subframe's parity bit. Word 6 of a four-channel packet is sample 1,
         // channel 2, hence "ch 2" in the text.
         w[p[0].first + 6] ^= 1u << 28;
         HancAnalyzerState st{{-1, -1, -1, -1}};
         hanc_stream_analyzer(w.data(), uint32_t(w.size()), &st);
       },
       "[Line No: 9 DBN : 20] Error in audio sub frame parity ch 2\n"},
      {"embedded count",
       [] {
         const uint32_t w[] = {0, 1u << 3, 2u << 3, QUILL_WORD_END};
         int16_t out[4];
         HancDecodeDescriptor d{};
         d.samples = out;
         d.sample_capacity = 4;
         d.channel_mask = 7;
         quill_emb_decoder(nullptr, w, 4, &d);
       },
       "[quill_emb_decoder] ch_count 3 \n"},
      {"AES count",
       [] {
         HancDecodeDescriptor d{};
         quill_aes_decoder(nullptr, nullptr, &d);
       },
       "[quill_aes_decoder] ch_count 0 \n"},
      {"VANC packet found and cut short",
       [] {
         // The header announces 8 user values but one word of three follows, giving "Got 3". The
         // DID prints with its upper bits (0x241 is 577), the other two without (0x205 is 5, 0x108
         // is 8).
         const uint32_t w[] = {HANC_CONTROL_WORD | HANC_CONTROL_VANC | 12u << 16, HANC_ADF_WORD,
                               0x80000000u | 0x108u << 20 | 0x205u << 10 | 0x241u, 0x80000000u | 0x0030201u};
         uint32_t dbn, count, line;
         uint16_t v[8];
         vanc_pkt_extract(13, nullptr, w, 4, 0, 0x241, &dbn, &count, v, 8, &line);
       },
       "VANC Packet \nFound VANC Packet: DID 577, DBN 5, DC 8\nVANC Packet parsing done. Got 3, not equal to "
       "8\n"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, opened before the run, keeps an earlier case's text from
    // satisfying this one.
    tarn::debug::Capture capture;
    c.run();
    // A substring search, so further reports from the same damage do no harm.
    EXPECT_NE(capture.Text().find(c.expected), std::string::npos) << c.name << ": " << capture.Text();
  }
}

TEST(Reports, VitcNotFoundGoesToStandardOutput) {
  std::vector<uint8_t> black(720 * 2, 16);
  uint64_t w = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(tarn_vitc_decoder_8bit_fmt(black.data(), uint32_t(black.size()), 720, 8, 0, &w));
  std::fflush(stdout);
  // Compared whole, unlike the debug texts: extra output would fail here.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error in decoder \n");
}

}  // namespace
