/*
 * Packs PCM samples line by line into embedded-audio buffers, one per video frame, and has a
 * worker thread pass the finished frames to the card. The buffers circulate: Encode takes one from
 * m_free, fills it and pushes it to m_filled; the thread writes it to a card buffer and returns it
 * to m_free. Init must come before Encode, since it fills the free queue, sets up the line tables
 * and starts the thread. Reset and Stop park the thread through m_state and two events before the
 * queues are rebuilt.
 */
#include "EmbAudioEncoder.h"

#include <TarnHancUtils.h>
#include <tarn/clock.h>

#include <algorithm>
#include <cstring>

EmbAudioEncoder::EmbAudioEncoder(int card, LoomsetFactory4Fn factory) : m_card(card), m_factory(factory) {
  // One allocation is cut into kBuffers equal slices. If it fails, the records keep null data
  // pointers and Encode refuses all input by returning 0.
  m_block = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, SIZE_T(kBuffers) * kBufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  for (int k = 0; k < kBuffers; ++k) {
    m_records[k].index = uint32_t(k);
    m_records[k].index2 = uint32_t(k);
    m_records[k].data = m_block ? reinterpret_cast<uint32_t*>(m_block + size_t(k) * kBufferBytes) : nullptr;
    m_records[k].capacity = kBufferWords;
  }
  m_resume = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_paused = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

EmbAudioEncoder::~EmbAudioEncoder() {
  // The thread reads from the block while it writes to the card, so it has to end before the
  // memory is released.
  if (m_thread) Stop();
  if (m_block) VirtualFree(m_block, 0, MEM_RELEASE);
  for (SM_hanc_buffer& r : m_records) r.data = nullptr;
  CloseHandle(m_resume);
  CloseHandle(m_paused);
  CloseHandle(m_overlapped.hEvent);
}

// Puts every record back in m_free, wherever it was before. The thread must not be using one
// meanwhile: Init calls this before starting it, Reset after parking it.
void EmbAudioEncoder::refillFree() {
  m_filled.Clear();
  m_free.Clear();
  while (m_free.Pop()) {
  }
  while (m_filled.Pop()) {
  }
  for (SM_hanc_buffer& r : m_records) {
    r.capacity = kBufferWords;
    r.wordCount = -1;
    m_free.Push(&r);
  }
}

int EmbAudioEncoder::Init(uint32_t standard, uint32_t outputChannel) {
  m_outputChannel = outputChannel;
  std::memset(m_dataBlock, 0, sizeof m_dataBlock);
  std::memset(m_statusPosition, 0, sizeof m_statusPosition);
  refillFree();
  m_current = nullptr;
  m_frameIndex = m_lineSamples = m_frameSamples = 0;
  m_quit = false;
  m_state = 1;
  m_standard = standard == 0 ? 0 : 1;
  for (uint32_t f = 0; f < 5; ++f) {
    m_distributions[f] = get_embed_audio_distribution_array(m_standard, m_standard == 0 ? 0 : f);
    // At 48 kHz a 25 Hz frame lasts exactly 1920 samples. A 29.97 Hz frame lasts 1601.6, so five
    // frames alternate 1602, 1601, 1602, 1601, 1602, which adds up to the exact 8008.
    m_frameTotals[f] = m_standard == 0 ? 1920 : (f % 2 == 0 ? 1602 : 1601);
  }
  m_lineCount = m_standard == 0 ? 625 : 525;
  m_firstLine = m_standard == 0 ? 7 : 8;
  m_line = m_firstLine;
  m_distribution = m_distributions[0];
  if (m_free.GetSize() > 0) {
    m_current = m_free.Pop();
    if (m_current) m_current->wordCount = 0;
  }
  m_carryPending = false;
  m_carriedFrames = 0;
  m_carriedBytes = 0;
  m_framesStarted = 0;
  // Started last, because the thread uses the queues, m_state and m_outputChannel as soon as it
  // runs.
  m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &EmbAudioEncoder::ThreadProc, this, 0, nullptr));
  return 1;
}

// Needed when Encode has no buffer in hand, for instance after its wait for one was broken off.
// m_frameIndex has already moved on by then, so the five-frame sequence continues unbroken.
bool EmbAudioEncoder::startFrame() {
  SM_hanc_buffer* b = m_free.GetSize() > 0 ? m_free.Pop() : nullptr;
  if (!b) return false;
  m_current = b;
  m_current->wordCount = 0;
  m_distribution = m_distributions[m_frameIndex];
  m_line = m_firstLine;
  m_lineSamples = m_frameSamples = 0;
  return true;
}

void EmbAudioEncoder::advanceLine() { m_line = m_line >= m_lineCount ? 1 : m_line + 1; }

void EmbAudioEncoder::write(uint32_t word) {
  if (m_current->wordCount == 0) ++m_framesStarted;
  if (uint32_t(m_current->wordCount) < m_current->capacity) m_current->data[m_current->wordCount++] = word;
}

void EmbAudioEncoder::encodeLine(const uint8_t* source, uint32_t frames, uint32_t channels, uint32_t flags,
                                 uint32_t groupMask) {
  write((m_line << 16) | 0xC0000000u);
  const int words = create_embed_audiosample(source, m_current->data + m_current->wordCount, channels, flags,
                                             frames, groupMask, m_dataBlock, m_statusPosition);
  m_current->wordCount += words;
}

// Returns how many sample frames were taken, which can be fewer than `count`; the caller has to
// offer the rest again. The call can block at the end of a video frame until the thread frees a
// buffer.
uint32_t EmbAudioEncoder::Encode(const void* samples, uint32_t count, uint32_t channels, uint32_t flags,
                                 uint32_t groupMask) {
  if (!m_block || channels == 0) return 0;
  const uint32_t frameBytes = channels * ((flags & 8) ? 2u : 4u);
  if (!m_current && !startFrame()) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(samples);
  uint32_t consumed = 0;
  while (consumed < count && m_current) {
    // Lines without samples get no control word.
    for (uint32_t guard = 0; m_distribution[m_line] == 0 && guard <= m_lineCount; ++guard) advanceLine();
    const uint32_t need = m_distribution[m_line];
    const uint32_t left = count - consumed;
    if (m_carryPending) {
      // The samples carried from the last call come first; this call's are
      // added to them until the line is whole.
      const uint32_t take = std::min(need - m_carriedFrames, left);
      std::memcpy(m_carry + m_carriedFrames * frameBytes, in + size_t(consumed) * frameBytes, take * frameBytes);
      consumed += take;
      m_carriedFrames += take;
      m_carriedBytes = int32_t(m_carriedFrames * frameBytes);
      // Still short, which means this call's samples are used up: `take` was all that was left.
      // With 4 needed, 1 carried and 2 left, 3 are now carried and the line waits for the next
      // call.
      if (m_carriedFrames < need) break;
      encodeLine(m_carry, need, channels, m_carriedFlags, groupMask);
      m_carryPending = false;
      m_carriedFrames = 0;
      m_carriedBytes = 0;
    } else if (left < need) {
      if (left * frameBytes > kCarryBytes) break;  // more than the carry holds: not taken
      std::memcpy(m_carry, in + size_t(consumed) * frameBytes, left * frameBytes);
      m_carriedFrames = left;
      m_carriedBytes = int32_t(left * frameBytes);
      m_carriedFlags = flags;
      m_carryPending = true;
      // The carried tail counts as taken although it is encoded later, so the caller must not send
      // it again.
      consumed = count;
      break;
    } else {
      encodeLine(in + size_t(consumed) * frameBytes, need, channels, flags, groupMask);
      consumed += need;
    }
    m_frameSamples += need;
    advanceLine();
    if (m_frameSamples >= m_frameTotals[m_frameIndex]) {
      // The end word goes in before the push, since the thread may send the buffer as soon as it
      // is in m_filled.
      write(kEndWord);
      m_filled.Push(m_current);
      m_current = nullptr;
      m_frameIndex = (m_frameIndex + 1) % 5;
      SM_hanc_buffer* next = nullptr;
      // Holds the caller back to the pace at which the thread returns buffers. If m_abort or
      // m_quit ends the wait, m_current stays null and the outer loop stops with the samples taken
      // so far.
      while (!(next = m_free.Pop()) && !m_abort.load() && !m_quit.load()) {
      }
      if (next) {
        m_current = next;
        // Not cleared: only the words written up to the end word are sent.
        m_current->wordCount = 0;
        m_distribution = m_distributions[m_frameIndex];
        m_line = m_firstLine;
        m_lineSamples = m_frameSamples = 0;
      }
    }
  }
  return consumed;
}

int EmbAudioEncoder::Reset() {
  if (m_thread && m_state.load() == 1) {
    // The thread answers state 2 by signalling m_paused and then sleeps on m_resume, so the queues
    // can be rebuilt without it. Encode is not held off by this, so the two calls must not
    // overlap.
    m_state = 2;
    WaitForSingleObject(m_paused, INFINITE);
    ResetEvent(m_paused);
  }
  refillFree();
  m_current = nullptr;
  m_frameIndex = m_lineSamples = m_frameSamples = 0;
  m_framesStarted = 0;
  // Set before m_resume is signalled; a thread waking to state 2 would park itself again.
  m_state = 1;
  SetEvent(m_resume);
  return 1;
}

void EmbAudioEncoder::Stop() {
  // Reset comes before m_quit: a thread that saw m_quit first could leave its loop without
  // signalling m_paused, and Reset would wait forever. Frames queued but not yet sent are dropped.
  Reset();
  m_quit = true;
  if (m_thread) {
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
  ResetEvent(m_resume);
}

unsigned __stdcall EmbAudioEncoder::ThreadProc(void* self) {
  static_cast<EmbAudioEncoder*>(self)->threadLoop();
  return 0;
}

void EmbAudioEncoder::threadLoop() {
  // The frames it hands the card belong to the card's time: it keeps its pace.
  tarn::clock::KeepPace pace;
  CLoomset4* device = m_factory ? m_factory() : nullptr;
  if (device) {
    device->device_attach(m_card, 0);
    tfIdentifyClient(device);
    tfWriteCardProperty(device, VIDEO_OUTPUT_CHANNEL, m_outputChannel);
  }
  SM_hanc_buffer* hand = nullptr;
  while (!m_quit.load()) {
    if (m_state.load() == 2) {
      // Reset rebuilds the queues with every buffer: the one in hand goes
      // back with them.
      hand = nullptr;
      SetEvent(m_paused);
      WaitForSingleObject(m_resume, INFINITE);
      ResetEvent(m_resume);
      continue;
    }
    if (!hand) hand = m_filled.Pop();
    if (!hand) continue;
    // Without a device the frames are discarded but their buffers still go round, so Encode does
    // not run out of them.
    if (!device) {
      hand->wordCount = -1;
      m_free.Push(hand);
      hand = nullptr;
      continue;
    }
    int id = GetHancBuffer(device, &m_overlapped, m_outputChannel);
    while (id == -1 && m_state.load() == 1 && !m_quit.load()) {
      unsigned fields = 0;
      // A failed frame sync wait (no card output) is looked at again 10 ms
      // later rather than in a spin.
      if (device->wait_output_video_synch(UPD_FMT_FRAME, &fields) != 0) Sleep(10);
      id = GetHancBuffer(device, &m_overlapped, m_outputChannel);
    }
    // Without a card buffer (a pause or the end came first) the frame stays
    // in hand; the id -1 is never handed on.
    if (id == -1) continue;
    // The words are in the card buffer before PutHancBuffer hands it over, and the record returns
    // to m_free after both. The length is in bytes: 1000 words make 4000.
    device->system_buffer_write_ex(hand->data, unsigned(hand->wordCount) * 4u, nullptr, DmaWord(id), 0);
    PutHancBuffer(device, &m_overlapped, unsigned(id), m_outputChannel);
    hand->wordCount = -1;
    m_free.Push(hand);
    hand = nullptr;
  }
  if (device) {
    device->device_detach();
    LoomsetDestroy(device);
  }
}
