// The suites the test host serves. Every function logs itself in the
// transcript, checks what it is given (a null pointer or an unknown handle is
// an error answer, never a crash) and answers as the interface says.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "suites_internal.h"

namespace prhost {
namespace {

// Gives a plug-in under test plain C function tables whose functions read and change the current
// host. FindSuite picks a table by name and version, and the plug-in then calls through its slots.
// Segment lists, nodes and renderers go out as ids filed in the maps of Host::SuiteState, and
// their release calls take them back; SuiteStateProblems reports what is still filed. One mutex
// guards those maps, the id counters, the playback positions and the export parameters. Pictures,
// memory and the transcript are reached through Host itself, and its options let a test steer the
// answers.
constexpr PrResult kBad = -1;

// The suite functions are bare function pointers with no context argument, so they find their host
// through Host::Current(). A host must be current before a plug-in calls in.
Host& H() { return *Host::Current(); }
// State shared by the suites. Hold its mutex while touching the books, counters or positions in
// it.
Host::SuiteState& S() { return *H().state(); }
void Log(const std::string& s) { H().Log(s); }
std::string I(int64_t v) { return std::to_string(v); }
// Transcript tail that gives the answer, so a refused call ends in " -> -1".
std::string R(PrResult r) { return " -> " + std::to_string(r); }
// A call refused for what it was given: logged with its answer.
PrResult Refuse(const std::string& call) {
  Log(call + R(kBad));
  return kBad;
}

// The host's books of what it gives out by id (segment lists, nodes,
// renderers): the next id is filed with its value; an id taken back is
// logged, and one the host never gave is a fault.
template <typename Book, typename Id>
Id Issue(Book& book, Id& next, typename Book::mapped_type value) {
  // One lock covers both taking the number and filing the value. Two threads therefore cannot draw
  // the same id, and no lookup finds an id whose value is not there yet.
  std::lock_guard<std::mutex> lock(S().mutex);
  const Id id = next++;
  book[id] = std::move(value);
  return id;
}
template <typename Book>
PrResult TakeBack(Book& book, typename Book::key_type id, const std::string& call, const std::string& what) {
  // Declared outside the block so that the erase count outlives the lock. It is 1 when the id was
  // on file and 0 otherwise, and the answer, the log line and the fault all follow from it.
  size_t n;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    n = book.erase(id);
  }
  Log(call + R(n ? 0 : kBad));
  // The fault text keeps the call's name up to its bracket: "VideoSegment.releaseNode(node#3)"
  // becomes "VideoSegment.releaseNode of a node the host did not give". The call text must
  // therefore start with the function name.
  if (!n) H().Fault(call.substr(0, call.find('(')) + " of " + what);
  return n ? 0 : kBad;
}
template <typename Book>
bool Holds(const Book& book, typename Book::key_type id) {
  // The answer holds for the moment of the check only; once the lock is dropped another thread may
  // release the id.
  std::lock_guard<std::mutex> lock(S().mutex);
  return book.count(id) != 0;
}

// Fills the table slots the host does not serve. A call through one is recorded as a fault and
// answered with PrSuiteUnusedFunction, so the gap shows up in the test.
PrResult Unused() {
  H().Fault("a suite function the host does not serve was called");
  return PrSuiteUnusedFunction;
}
#define U reinterpret_cast<PrUnusedFunction>(&Unused)

// ---- PPix ----
PrResult PixDispose(PrPixelsHandle p) {
  // The null test comes first, so DisposePicture is not asked about a null handle. A failed
  // dispose is recorded as a fault as well as refused, while the getters below only refuse.
  bool ok = p && H().DisposePicture(p);
  Log(std::string("PPix.dispose()") + R(ok ? 0 : kBad));
  if (!ok) H().Fault("PPix.dispose of a picture the host does not hold");
  return ok ? 0 : kBad;
}
// Hands out the address of the picture's own storage, not a copy, so writes through it change the
// picture and it must not be used after the picture is disposed. The access value is logged but
// not enforced.
PrResult PixGetPixels(PrPixelsHandle p, int32_t access, char** address) {
  Picture* pic = p ? H().FindPicture(p) : nullptr;
  if (!pic || !address) {
    return Refuse("PPix.getPixels(" + I(access) + ")");
  }
  *address = reinterpret_cast<char*>(pic->data.data());
  Log("PPix.getPixels(" + I(access) + ")" + R(0));
  return 0;
}
// Bounds start at 0, 0, whatever the position of the rectangle the picture was created from, so
// right and bottom equal the width and height.
PrResult PixGetBounds(PrPixelsHandle p, PrRect* r) {
  Picture* pic = p ? H().FindPicture(p) : nullptr;
  if (!pic || !r) {
    return Refuse("PPix.getBounds()");
  }
  *r = {0, 0, pic->width, pic->height};
  Log("PPix.getBounds()" + R(0) + " " + I(pic->width) + "x" + I(pic->height));
  return 0;
}
// The distance between rows is the picture's own figure; a plug-in should step by it and not work
// it out from the width.
PrResult PixGetRowBytes(PrPixelsHandle p, int32_t* rb) {
  Picture* pic = p ? H().FindPicture(p) : nullptr;
  if (!pic || !rb) {
    return Refuse("PPix.getRowBytes()");
  }
  *rb = pic->rowBytes;
  Log("PPix.getRowBytes()" + R(0) + " " + I(pic->rowBytes));
  return 0;
}
PrResult PixGetFormat(PrPixelsHandle p, uint32_t* f) {
  Picture* pic = p ? H().FindPicture(p) : nullptr;
  if (!pic || !f) {
    return Refuse("PPix.getPixelFormat()");
  }
  *f = pic->pixelFormat;
  Log("PPix.getPixelFormat()" + R(0) + " " + PixelFormatText(pic->pixelFormat));
  return 0;
}
// The tables are filled by position, so the functions must stand in the order of the suite's
// slots, with U holding the place of each one not served.
PrPPixSuite g_ppix = {PixDispose, PixGetPixels, PixGetBounds, PixGetRowBytes, U, PixGetFormat};

// Only the size of the rectangle matters: left 10, top 20, right 330, bottom 200 makes a 320x180
// picture. When NewPicture gives nothing, the output is left null and the answer is kBad.
PrResult PixCreate(PrPixelsHandle* out, int32_t access, uint32_t format, const PrRect* b) {
  if (!out || !b) {
    return Refuse("PPixCreator.create(null)");
  }
  *out = H().NewPicture(b->right - b->left, b->bottom - b->top, format);
  PrResult r = *out ? 0 : kBad;
  Log("PPixCreator.create(" + I(access) + ", " + PixelFormatText(format) + ", " + I(b->right - b->left) +
      "x" + I(b->bottom - b->top) + ")" + R(r));
  return r;
}
PrPPixCreatorSuite g_ppix_creator = {PixCreate};

// ---- time, legacy ----
PrResult TimeTicksPerSecond(PrTicks* t) {
  if (!t) return kBad;
  *t = kTicksPerSecond;
  Log("Time.getTicksPerSecond()" + R(0) + " " + I(*t));
  return 0;
}
PrResult TimeTicksPerFrame(int32_t rate, PrTicks* t) {
  // The rate argument is an index from 0 to 7 into these two parallel arrays, which hold the frame
  // rate as a fraction. Index 1 is 24000/1001 frames a second, so a frame lasts 1001/24000 of a
  // second in ticks. The two arrays and the range check below must change together.
  static const int32_t kNum[] = {24, 24000, 25, 30, 30000, 50, 60, 60000};
  static const int32_t kDen[] = {1, 1001, 1, 1, 1001, 1, 1, 1001};
  if (!t || rate < 0 || rate > 7) {
    return Refuse("Time.getTicksPerVideoFrame(" + I(rate) + ")");
  }
  *t = kTicksPerSecond / kNum[rate] * kDen[rate];
  Log("Time.getTicksPerVideoFrame(" + I(rate) + ")" + R(0) + " " + I(*t));
  return 0;
}
PrTimeSuite g_time = {TimeTicksPerSecond, TimeTicksPerFrame};

// The rate is value/divisor frames a second, so 30000 and 1001 give 1001/30000 of a second in
// ticks, cut down to a whole tick. Zero and negative terms are refused before the division, and
// the output is then set to 0 when there is one.
PrResult LegacyTicksPerFrame(int32_t value, int32_t divisor, PrTicks* t) {
  if (!t || value <= 0 || divisor <= 0) {
    if (t) *t = 0;
    return Refuse("Legacy.ticksPerFrame(" + I(value) + ", " + I(divisor) + ")");
  }
  *t = kTicksPerSecond * divisor / value;
  Log("Legacy.ticksPerFrame(" + I(value) + ", " + I(divisor) + ")" + R(0) + " " + I(*t));
  return 0;
}
PrLegacySuite g_legacy = {LegacyTicksPerFrame};

// ---- memory manager, window, error, audio ----
char* MmNew(uint32_t size) { return H().NewPtr(size, "MemoryManager.newPtr"); }
// Property text from getNodeProperty comes from the same Host::NewPtr as newPtr memory, so a
// plug-in gives both back through this call.
void MmDispose(char* p) { H().DisposePtr(p, "MemoryManager.disposePtr"); }
PrMemoryManagerSuite g_memory_manager = {MmNew, MmDispose};

HWND WsMain() {
  Log("Window.getMainWindow()");
  return H().MainWindow();
}
PrWindowSuite g_window_suite = {WsMain};

// Takes the message into the transcript and accepts it in all cases. Missing text is written as
// "(null)", because a std::string must not be built from a null pointer.
PrResult ErrPost(uint32_t level, const char* title, const char* detail) {
  Log("Error.postMessage(" + I(level) + ", \"" + std::string(title ? title : "(null)") + "\", \"" +
      std::string(detail ? detail : "(null)") + "\")" + R(0));
  return 0;
}
PrErrorSuite g_error = {ErrPost};

PrResult AudioConvert(const int16_t* in, float** channels, int32_t count, int32_t samples) {
  // The upper limits, 32 channels and 1048576 samples, turn away absurd counts before the loops
  // trust them to walk the caller's buffers.
  if (!in || !channels || count < 1 || count > 32 || samples < 0 || samples > 1 << 20) {
    return Refuse("Audio.convertInterleaved16(" + I(count) + ", " + I(samples) + ")");
  }
  // Input samples are interleaved: sample 3 of channel 1 in a stereo block is at 3 * 2 + 1 = 7.
  // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0. A null channel pointer
  // means the caller does not want that channel.
  for (int32_t c = 0; c < count; ++c) {
    if (!channels[c]) continue;
    for (int32_t s = 0; s < samples; ++s) channels[c][s] = float(in[size_t(s) * count + c]) / 32768.0f;
  }
  Log("Audio.convertInterleaved16(" + I(count) + ", " + I(samples) + ")" + R(0));
  return 0;
}
PrAudioSuite g_audio = {U, U, U, U, U, AudioConvert};

// ---- playback: render ----
uint32_t ChooseFormat(const uint32_t* formats, int32_t count) {
  // The result 0 means no usable format, and callers refuse on it. A missing list or a count
  // outside 1 to 64 ends the same way, so the loop never runs on a bad count.
  if (!formats || count < 1 || count > 64) return 0;
  // The caller's order is its order of preference: the first entry that is bgra or v210 wins.
  for (int32_t i = 0; i < count; ++i) {
    if (formats[i] == PrPixelFormat("bgra") || formats[i] == PrPixelFormat("v210")) return formats[i];
  }
  return 0;
}
PrResult RenderFrame(int32_t player, PrTicks time, PrPixelsHandle* out, const uint32_t* formats,
                     int32_t count, const PrRect* b, int32_t h0, int32_t h1, int32_t quality,
                     int32_t reserved, int32_t flags) {
  // The call text is built before the checks so that the refusals and the success line log the
  // same words.
  std::string call = "PlaymodRender.renderFrame(" + I(player) + ", " + I(time) + ", q" + I(quality) +
                     ", flags " + I(flags) + ")";
  const Options& o = H().options();
  // A non-zero result also proves that the list and its count are usable, which the loop over the
  // offers below relies on. A list with neither bgra nor v210 is refused even if it holds the
  // format set in the options.
  uint32_t f = ChooseFormat(formats, count);
  // The host's own choice of format, when the plug-in offers it.
  if (f && o.renderFormat)
    for (int32_t i = 0; i < count; ++i)
      if (formats[i] == o.renderFormat) f = o.renderFormat;
  // The output is nulled on refusal, so a plug-in that ignores the answer does not go on with a
  // stale handle.
  if (!out || !b || !f) {
    if (out) *out = nullptr;
    return Refuse(call);
  }
  // A non-zero size in the options replaces the one asked for, each dimension on its own. A test
  // can thus hand the plug-in a picture of another size than its rectangle.
  const int32_t width = o.renderWidth ? o.renderWidth : b->right - b->left;
  const int32_t height = o.renderHeight ? o.renderHeight : b->bottom - b->top;
  *out = H().NewPicture(width, height, f);
  if (!*out) return Refuse(call);
  // The content is drawn from the time, so the frame for a given moment does not depend on which
  // calls came before. The null check above must stay ahead of this, as FindPicture is given the
  // new handle.
  H().FillFrame(H().FindPicture(*out), time);
  Log(call + R(0) + " " + PixelFormatText(f) + " " + I(width) + "x" + I(height));
  return 0;
}
// Checks the request by the same format rule as RenderFrame but renders nothing and keeps nothing;
// a later renderFrame does its full work.
PrResult RenderPrefetch(int32_t player, PrTicks time, const uint32_t* formats, int32_t count, const PrRect* b,
                        int32_t, int32_t, int32_t quality, int32_t flags) {
  PrResult r = (b && ChooseFormat(formats, count)) ? 0 : kBad;
  Log("PlaymodRender.prefetchFrame(" + I(player) + ", " + I(time) + ")" + R(r));
  return r;
}
PrResult RenderCancel(int32_t player) {
  Log("PlaymodRender.cancelPrefetch(" + I(player) + ")" + R(0));
  return 0;
}
PrPlaymodRenderSuite g_render = {RenderFrame, U, U, U, U, U, U, RenderPrefetch, RenderCancel};

// ---- playback: audio ----
std::string RangeText(const PrPlayRange* r) {
  if (!r) return "null";
  return "{" + I(r->inTime) + ", " + I(r->outTime) + ", " + I(r->startTime) + ", loop " + I(r->loop) + "}";
}
// Only logged: the player's sample position stays filed after endAudio, and likewise after stop.
PrResult AudEnd(int32_t p) {
  Log("PlaymodAudio.endAudio(" + I(p) + ")" + R(0));
  return 0;
}
PrResult AudPrepare(int32_t p, int32_t scrub, const void* block) {
  Log("PlaymodAudio.prepare(" + I(p) + ", " + I(scrub) + ")" + R(0));
  return 0;
}
// Sets where AudNext will read from for this player. The speed is logged but does not change the
// samples served.
PrResult AudStart(int32_t p, const PrPlayRange* r, float speed, int32_t, int32_t) {
  PrResult res = r ? 0 : kBad;
  if (r) {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Ticks become a sample index at 48000 a second, so a start one second in gives sample 48000.
    S().player_samples[p] = r->startTime * 48000 / kTicksPerSecond;
  }
  char sp[32];
  std::snprintf(sp, sizeof sp, "%.2f", double(speed));
  Log("PlaymodAudio.start(" + I(p) + ", " + RangeText(r) + ", " + sp + ")" + R(res));
  return res;
}
PrResult AudNext(int32_t p, float** secondary, float** channels, int32_t samples) {
  // One call may ask for at most 48000 samples, one second at the rate used here.
  if (!channels || samples < 0 || samples > 48000) {
    return Refuse("PlaymodAudio.getNextSamples(" + I(p) + ", " + I(samples) + ")");
  }
  int64_t first;
  int32_t n;
  {
    // Reading and advancing the position under one lock gives concurrent calls separate runs of
    // samples. After two calls for 1600 from the start, the first had 0 to 1599 and the second
    // 1600 to 3199. A player not yet filed starts at sample 0, since the map creates its entry
    // with that value.
    std::lock_guard<std::mutex> lock(S().mutex);
    first = S().player_samples[p];
    S().player_samples[p] = first + samples;
    n = H().options().audioChannels;
  }
  // The caller's array needs a pointer, or null to skip, for each of the audioChannels set in the
  // options; the count is not passed in. Samples are made outside the lock, from the position
  // saved above.
  for (int32_t c = 0; c < n; ++c) {
    if (!channels[c]) continue;
    for (int32_t s = 0; s < samples; ++s) channels[c][s] = H().Sample(c, first + s);
  }
  Log("PlaymodAudio.getNextSamples(" + I(p) + ", " + I(samples) + ")" + R(0) + " from " + I(first));
  return 0;
}
// Moves the player to a new place, with the same conversion as AudStart; the next getNextSamples
// continues from there.
PrResult AudPosition(int32_t p, PrTicks pos, PrTicks) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().player_samples[p] = pos * 48000 / kTicksPerSecond;
  }
  Log("PlaymodAudio.setPosition(" + I(p) + ", " + I(pos) + ")" + R(0));
  return 0;
}
// The range is only checked and logged. It neither moves the sample position nor limits what
// AudNext serves.
PrResult AudRange(int32_t p, const PrPlayRange* r, int32_t) {
  PrResult res = r ? 0 : kBad;
  Log("PlaymodAudio.setRange(" + I(p) + ", " + RangeText(r) + ")" + R(res));
  return res;
}
PrResult AudSpeed(int32_t p, float speed) {
  char sp[32];
  std::snprintf(sp, sizeof sp, "%.2f", double(speed));
  Log("PlaymodAudio.setSpeed(" + I(p) + ", " + sp + ")" + R(0));
  return 0;
}
PrResult AudStop(int32_t p) {
  Log("PlaymodAudio.stop(" + I(p) + ")" + R(0));
  return 0;
}
PrPlaymodAudioSuite g_play_audio = {AudEnd, AudPrepare, AudStart, AudNext, AudPosition,
                                    U,      AudRange,   AudSpeed, AudStop};

// ---- playback: device control ----
PrResult DcCall(const char* what, void* device) {
  PrResult r = H().options().deviceControlAnswer;
  Log(std::string("PlaymodDeviceControl.") + what + "(" + (device ? "device" : "null") + ")" + R(r));
  return r;
}
PrResult DcSeek(void* d) { return DcCall("seek", d); }
PrResult DcArm(void* d) { return DcCall("arm", d); }
PrResult DcRecord(void* d) { return DcCall("record", d); }
PrResult DcStop(void* d) { return DcCall("stop", d); }
PrPlaymodDeviceControlSuite g_device_control = {DcSeek, DcArm, DcRecord, DcStop};

// ---- playback: video segments ----
const TimelineNode* NodeOf(PrNodeID id) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().nodes.find(id);
  return it == S().nodes.end() ? nullptr : it->second;
}
// Files a fresh id on each call, even for a node that already has one, so each acquire needs its
// own release.
PrNodeID NewNode(const TimelineNode* n) { return Issue(S().nodes, S().next_node, n); }
// Goes from id to timeline in two steps: the book gives the timeline's number, and the description
// gives the timeline of that number. Null covers an unknown id, no description, and a number the
// description lacks.
const Timeline* TimelineOf(PrSegmentsID id) {
  int32_t tl;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = S().segments.find(id);
    if (it == S().segments.end()) return nullptr;
    tl = it->second;
  }
  const TimelineDescription* d = H().Timelines();
  if (!d) return nullptr;
  auto it = d->timelines.find(tl);
  return it == d->timelines.end() ? nullptr : &it->second;
}
// The timeline must exist in the description before an id is issued. What is filed is its number,
// not a pointer, so TimelineOf looks it up afresh on each call.
PrResult SegAcquire(int32_t timeline, PrSegmentsID* out) {
  const TimelineDescription* d = H().Timelines();
  if (!out || !d || !d->timelines.count(timeline)) {
    if (out) *out = 0;
    return Refuse("VideoSegment.acquireSegments(" + I(timeline) + ")");
  }
  *out = Issue(S().segments, S().next_segments, timeline);
  Log("VideoSegment.acquireSegments(" + I(timeline) + ")" + R(0) + " segments#" + I(*out));
  return 0;
}
PrResult SegRelease(PrSegmentsID id) {
  return TakeBack(S().segments, id, "VideoSegment.releaseSegments(segments#" + I(id) + ")",
                  "segments the host did not give");
}
PrResult SegCount(PrSegmentsID id, int32_t* count) {
  const Timeline* t = TimelineOf(id);
  if (!t || !count) {
    return Refuse("VideoSegment.getSegmentCount(segments#" + I(id) + ")");
  }
  *count = int32_t(t->segments.size());
  Log("VideoSegment.getSegmentCount(segments#" + I(id) + ")" + R(0) + " " + I(*count));
  return 0;
}
// Valid indexes run from 0 to getSegmentCount less one. The sign is tested before the cast to
// size_t, which would turn -1 into a huge number. The hash is what a plug-in passes to acquireNode
// to reach the segment's tree.
PrResult SegGet(PrSegmentsID id, int32_t i, PrTicks* start, PrTicks* end, PrTicks* offset, PrNodeHash* hash) {
  const Timeline* t = TimelineOf(id);
  if (!t || i < 0 || size_t(i) >= t->segments.size() || !start || !end || !offset || !hash) {
    return Refuse("VideoSegment.getSegment(segments#" + I(id) + ", " + I(i) + ")");
  }
  const TimelineSegment& s = t->segments[size_t(i)];
  *start = s.start;
  *end = s.end;
  *offset = s.mediaOffset;
  *hash = s.node->hash;
  Log("VideoSegment.getSegment(segments#" + I(id) + ", " + I(i) + ")" + R(0) + " " + I(s.start) + ".." +
      I(s.end) + " offset " + I(s.mediaOffset) + " " + HashText(s.node->hash));
  return 0;
}
PrResult NodeAcquire(const PrNodeHash* hash, PrNodeID* out) {
  const TimelineDescription* d = H().Timelines();
  // A missing description or hash skips the search and ends in the same refusal as a hash that
  // matches no node.
  const TimelineNode* n = (d && hash) ? d->FindNode(*hash) : nullptr;
  if (!n || !out) {
    if (out) *out = 0;
    return Refuse(std::string("VideoSegment.acquireNode(") + (hash ? HashText(*hash) : "null") + ")");
  }
  *out = NewNode(n);
  Log("VideoSegment.acquireNode(" + HashText(*hash) + ")" + R(0) + " node#" + I(*out));
  return 0;
}
PrResult NodeRelease(PrNodeID id) {
  return TakeBack(S().nodes, id, "VideoSegment.releaseNode(node#" + I(id) + ")", "a node the host did not give");
}
PrResult NodeInfo(PrNodeID id, char type[256], PrNodeHash* hash) {
  const TimelineNode* n = NodeOf(id);
  if (!n || !type || !hash) {
    return Refuse("VideoSegment.getNodeInfo(node#" + I(id) + ")");
  }
  // Bounded by the 256 bytes the interface gives: a longer type is cut to 255 characters and still
  // ends in a zero.
  std::snprintf(type, 256, "%s", n->type.c_str());
  *hash = n->hash;
  Log("VideoSegment.getNodeInfo(node#" + I(id) + ")" + R(0) + " " + n->type);
  return 0;
}
PrResult NodeChildCount(PrNodeID id, int32_t* count) {
  const TimelineNode* n = NodeOf(id);
  if (!n || !count) {
    return Refuse("VideoSegment.getChildCount(node#" + I(id) + ")");
  }
  *count = int32_t(n->children.size());
  Log("VideoSegment.getChildCount(node#" + I(id) + ")" + R(0) + " " + I(*count));
  return 0;
}
// The child goes out under an id of its own, which must be released separately; releasing the
// parent does not take it back.
PrResult NodeChild(PrNodeID id, int32_t i, PrNodeID* out) {
  const TimelineNode* n = NodeOf(id);
  if (!n || !out || i < 0 || size_t(i) >= n->children.size()) {
    if (out) *out = 0;
    return Refuse("VideoSegment.acquireChild(node#" + I(id) + ", " + I(i) + ")");
  }
  *out = NewNode(n->children[size_t(i)]);
  Log("VideoSegment.acquireChild(node#" + I(id) + ", " + I(i) + ")" + R(0) + " node#" + I(*out));
  return 0;
}
PrResult NodeOperators(PrNodeID id, int32_t* count) {
  const TimelineNode* n = NodeOf(id);
  if (!n || !count) {
    return Refuse("VideoSegment.getOperatorCount(node#" + I(id) + ")");
  }
  *count = n->operators;
  Log("VideoSegment.getOperatorCount(node#" + I(id) + ")" + R(0) + " " + I(*count));
  return 0;
}
// A property the node lacks is an ordinary answer, PrPropertyNotFound with null text, and is kept
// apart from the refusal of a bad node, name or output.
PrResult NodeProperty(PrNodeID id, const char* name, char** text) {
  const TimelineNode* n = NodeOf(id);
  std::string call = "VideoSegment.getNodeProperty(node#" + I(id) + ", " + (name ? name : "null") + ")";
  if (!n || !name || !text) {
    return Refuse(call);
  }
  auto it = n->properties.find(name);
  if (it == n->properties.end()) {
    *text = nullptr;
    Log(call + " -> not found");
    return PrPropertyNotFound;
  }
  Log(call + R(0) + " \"" + it->second + "\"");
  *text = H().NewPtr(uint32_t(it->second.size() + 1), "property text");
  // The size plus one takes the closing zero along. The text is a copy in host memory that the
  // plug-in must give back.
  std::memcpy(*text, it->second.c_str(), it->second.size() + 1);
  return 0;
}
PrVideoSegmentSuite g_segments = {
    U,        SegAcquire,     U,         SegRelease,    U, SegCount, SegGet,      NodeAcquire, NodeRelease,
    NodeInfo, NodeChildCount, NodeChild, NodeOperators, U, U,        NodeProperty};

// ---- scopes ----
PrResult ScopeRender(const PrRect* bounds, int32_t rowBytes, const void* pixels, const PrFloatRect*,
                     uint32_t format, const void*, HWND window, const PrRect* dest) {
  // Nothing is drawn. The call succeeds when the bounds, pixels and destination are present; the
  // format, row bytes and window do not affect the answer.
  PrResult r = (bounds && pixels && dest) ? 0 : kBad;
  Log("ScopeRender.renderScope(" + PixelFormatText(format) + ", rowBytes " + I(rowBytes) + ")" + R(r));
  return r;
}
PrScopeRenderSuite g_scope = {ScopeRender};

// ---- export ----
PrResult ParamAddGroup(int32_t ex, const char* parent, const char* id, const WCHAR* name) {
  if (!parent || !id) {
    return Refuse("ExportParam.addGroup(null)");
  }
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Groups are kept in the order they arrive, parent first. Whether the parent was added before
    // is not checked.
    S().param_groups.emplace_back(parent, id);
  }
  Log("ExportParam.addGroup(" + I(ex) + ", " + parent + ", " + id + ", \"" + Utf16Text(name, 256) + "\")" +
      R(0));
  return 0;
}
// Reads the one value field that the type selects, for the transcript only; a real 0.5 is written
// as "0.500". Types without a case are shown by number.
std::string ValueText(const PrParamValue& v) {
  switch (v.type) {
    case PrParam_Int:
    case PrParam_Button:
      return I(v.intValue);
    case PrParam_Real: {
      char b[32];
      std::snprintf(b, sizeof b, "%.3f", v.realValue);
      return b;
    }
    case PrParam_Time:
      return I(v.timeValue) + " ticks";
    case PrParam_Ratio:
      return I(v.ratioValue.numerator) + "/" + I(v.ratioValue.denominator);
    default:
      return "type " + I(v.type);
  }
}
PrResult ParamAdd(int32_t ex, const char* group, const PrParamDesc* d) {
  // The identifier is a fixed-size array from the plug-in. Looking for a zero inside it first
  // keeps its later use as a C string from reading past the end.
  if (!group || !d || !std::memchr(d->identifier, 0, sizeof d->identifier)) {
    return Refuse("ExportParam.addParam(null)");
  }
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // The lookup creates the entry when the identifier is new. Its group is then still empty,
    // which is the sign to add it to param_order. Adding a parameter again under a named group
    // replaces its group and description but keeps its place in the order and its list.
    ExportParam& p = S().params[d->identifier];
    if (p.group.empty()) S().param_order.push_back(d->identifier);
    p.group = group;
    p.desc = *d;
  }
  Log("ExportParam.addParam(" + I(ex) + ", " + group + ", " + d->identifier + ", \"" +
      Utf16Text(d->displayName, 64) + "\", " + ValueText(d->value) + (d->disabled ? ", disabled" : "") +
      (d->hidden ? ", hidden" : "") + ")" + R(0));
  return 0;
}
PrResult ParamGet(int32_t ex, const char* id, PrParamValue* v) {
  // The lock is held through the logging here and in the two functions below. Host::Log must
  // therefore not take this mutex, which a thread cannot lock twice.
  std::lock_guard<std::mutex> lock(S().mutex);
  // A null id is turned into end(), so the one test below covers both a missing and an unknown id.
  auto it = id ? S().params.find(id) : S().params.end();
  if (!v || it == S().params.end()) {
    return Refuse(std::string("ExportParam.getValue(") + (id ? id : "null") + ")");
  }
  *v = it->second.desc.value;
  H().Log("ExportParam.getValue(" + std::string(id) + ")" + R(0) + " " + ValueText(*v));
  return 0;
}
// Empties the list of choices only; the parameter's current value and description stay.
PrResult ParamClear(int32_t ex, const char* id) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = id ? S().params.find(id) : S().params.end();
  if (it == S().params.end()) {
    return Refuse(std::string("ExportParam.clearValueList(") + (id ? id : "null") + ")");
  }
  it->second.list.clear();
  H().Log("ExportParam.clearValueList(" + std::string(id) + ")" + R(0));
  return 0;
}
// Appends in call order without looking for duplicates, so a plug-in that rebuilds its list must
// call clearValueList first or the old choices remain.
PrResult ParamAddList(int32_t ex, const char* id, const PrParamValue* v, const WCHAR* label) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = id ? S().params.find(id) : S().params.end();
  if (!v || it == S().params.end()) {
    return Refuse(std::string("ExportParam.addListValue(") + (id ? id : "null") + ")");
  }
  it->second.list.emplace_back(*v, Utf16Text(label, 256));
  H().Log("ExportParam.addListValue(" + std::string(id) + ", " + ValueText(*v) + ", \"" +
          Utf16Text(label, 256) + "\")" + R(0));
  return 0;
}
// Sets a flag and nothing more; the add functions above do not look at it.
PrResult ParamEnd(int32_t ex, int32_t flags) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().param_setup_ended = true;
  }
  Log("ExportParam.endParamSetup(" + I(ex) + ", " + I(flags) + ")" + R(0));
  return 0;
}
PrExportParamSuite g_params = {ParamAddGroup, ParamAdd, ParamGet, ParamClear, ParamAddList, ParamEnd};

PrResult FileGetPath(int32_t ex, WCHAR* path, int32_t* length) {
  std::u16string p;
  // Going through uint8_t keeps a signed char from being sign-extended: byte 0xE9 becomes 0x00E9
  // and not 0xFFE9.
  for (char c : H().options().exportPath) p += char16_t(uint8_t(c));
  // On entry length is the room in the buffer, counted in UTF-16 units with the closing zero: a
  // path of 10 units needs 11. On success it becomes 10, without the zero; on refusal it is left
  // as it was.
  if (!path || !length || *length <= int32_t(p.size())) {
    return Refuse("ExportFile.getPath(" + I(ex) + ")");
  }
  std::memcpy(path, p.c_str(), (p.size() + 1) * 2);
  *length = int32_t(p.size());
  Log("ExportFile.getPath(" + I(ex) + ")" + R(0) + " \"" + H().options().exportPath + "\"");
  return 0;
}
PrExportFileSuite g_file = {FileGetPath};

// What the export info suite answers about the source, by property.
struct SourceInfo {
  int32_t prop;
  // Each row sets one of the two member pointers and leaves the other null, which tells InfoGet
  // which field to fill.
  int32_t Options::*intValue;
  double Options::*realValue;
};
// To serve another property, add a row that names the Options member holding its answer.
const SourceInfo kSourceInfo[] = {
    {PrSource_Width, &Options::sourceWidth, nullptr},
    {PrSource_Height, &Options::sourceHeight, nullptr},
    {PrSource_FrameRate, nullptr, &Options::sourceFrameRate},
    {PrSource_FieldType, &Options::sourceFieldType, nullptr},
    {PrSource_PixelAspectNumerator, &Options::pixelAspectNumerator, nullptr},
    {PrSource_PixelAspectDenominator, &Options::pixelAspectDenominator, nullptr},
    {PrSource_AudioChannelType, &Options::sourceChannelType, nullptr},
    {PrSource_AudioSampleRate, nullptr, &Options::sourceSampleRate},
};
PrResult InfoGet(int32_t ex, int32_t prop, PrInfoValue* v) {
  const Options& o = H().options();
  if (!v) return kBad;
  *v = {};
  // The output was zeroed above, so the field a property does not use reads as 0, and an unknown
  // property leaves a zeroed value along with the refusal.
  const SourceInfo* info = nullptr;
  for (const SourceInfo& i : kSourceInfo)
    if (i.prop == prop) info = &i;
  if (!info) return Refuse("ExportInfo.getSourceInfo(" + I(prop) + ")");
  if (info->intValue) v->intValue = o.*(info->intValue);
  if (info->realValue) v->realValue = o.*(info->realValue);
  char real[32];
  std::snprintf(real, sizeof real, "%.3f", v->realValue);
  Log("ExportInfo.getSourceInfo(" + I(prop) + ")" + R(0) + " " + I(v->intValue) + " " + real);
  return 0;
}
PrExportInfoSuite g_info = {InfoGet};

PrResult ProgText(int32_t ex, const WCHAR* text) {
  Log("ExportProgress.setProgressText(\"" + Utf16Text(text, 256) + "\")" + R(0));
  return 0;
}
// A negative threshold switches its answer off. Cancel is tested first and wins when both are
// reached, and it repeats on later updates past its mark. With suspend at 0.5 and no cancel,
// updates of 0.4, 0.5 and 0.6 answer 0, PrProgressSuspended and 0, since the threshold in the
// options is reset after it fires.
PrResult ProgUpdate(int32_t ex, float fraction) {
  double cancel = H().options().cancelAtFraction;
  double suspend = H().options().suspendAtFraction;
  PrResult r = (cancel >= 0 && fraction >= cancel) ? PrProgressCancel : 0;
  if (!r && suspend >= 0 && fraction >= suspend) {
    H().options().suspendAtFraction = -1.0;  // once
    r = PrProgressSuspended;
  }
  char f[32];
  std::snprintf(f, sizeof f, "%.3f", double(fraction));
  Log(std::string("ExportProgress.updateProgress(") + f + ")" + R(r));
  return r;
}
// Returns at once, so a plug-in that was told it is suspended can carry on without anything else
// having to wake it.
PrResult ProgResume(int32_t ex) {
  Log("ExportProgress.waitForResume(" + I(ex) + ")" + R(0));
  return 0;
}
PrExportProgressSuite g_progress = {ProgText, ProgUpdate, ProgResume};

// Video and audio renderers draw their ids from the same counter. An id of one kind is therefore
// not found in the other's book, and releasing it through the wrong suite is a fault.
PrResult SeqCreate(int32_t ex, PrTicks frame, PrRendererID* out) {
  if (!out || frame <= 0) {
    return Refuse("SequenceRender.createVideoRenderer(" + I(frame) + ")");
  }
  *out = Issue(S().video_renderers, S().next_renderer, frame);
  Log("SequenceRender.createVideoRenderer(" + I(frame) + ")" + R(0) + " renderer#" + I(*out));
  return 0;
}
PrResult SeqRelease(PrRendererID r) {
  return TakeBack(S().video_renderers, r, "SequenceRender.releaseVideoRenderer(renderer#" + I(r) + ")",
                  "a renderer the host did not make");
}
bool HasVideoRenderer(PrRendererID r) { return Holds(S().video_renderers, r); }
// The count comes from the options and is the same for every time asked; the time only goes into
// the log.
PrResult SeqRepeat(PrRendererID r, PrTicks t, int32_t* count) {
  if (!HasVideoRenderer(r) || !count) {
    return Refuse("SequenceRender.getRepeatCount(renderer#" + I(r) + ")");
  }
  *count = H().options().repeatCount;
  Log("SequenceRender.getRepeatCount(renderer#" + I(r) + ", " + I(t) + ")" + R(0) + " " + I(*count));
  return 0;
}
PrResult SeqRender(PrRendererID r, PrTicks t, const PrSequenceRenderParams* p, PrPixelsHandle* out) {
  std::string call = "SequenceRender.renderFrame(renderer#" + I(r) + ", " + I(t) + ")";
  // Null parameters give format 0, so they and a list without a usable format meet the same
  // refusal.
  uint32_t f = p ? ChooseFormat(p->pixelFormats, p->pixelFormatCount) : 0;
  if (!HasVideoRenderer(r) || !p || !out || !f) {
    if (out) *out = nullptr;
    return Refuse(call);
  }
  *out = H().NewPicture(p->width, p->height, f);
  if (!*out) return Refuse(call);
  // A test can set its own painter in the options; it then replaces the host's standard picture
  // entirely.
  if (H().options().paintRenderedFrame)
    H().options().paintRenderedFrame(H().FindPicture(*out), t);
  else
    H().FillFrame(H().FindPicture(*out), t);
  Log(call + R(0) + " " + PixelFormatText(f) + " " + I(p->width) + "x" + I(p->height));
  return 0;
}
PrSequenceRenderSuite g_seq_render = {SeqCreate, SeqRelease, SeqRepeat, SeqRender};

// The channel type sets how many channels getAudio fills, and the start becomes a sample index at
// 48000 a second. Sample type and rate are logged only. The renderer starts unprepared.
PrResult SaCreate(int32_t ex, PrTicks start, int32_t type, int32_t sampleType, float rate,
                  PrRendererID* out) {
  if (!out) return kBad;
  Host::SuiteState::AudioRenderer a;
  a.channels = ChannelsOfType(type);
  a.position = start * 48000 / kTicksPerSecond;
  *out = Issue(S().audio_renderers, S().next_renderer, a);
  Log("SequenceAudio.createAudioRenderer(" + I(start) + ", type " + I(type) + ", " + I(sampleType) + ", " +
      I(int64_t(rate)) + ")" + R(0) + " renderer#" + I(*out));
  return 0;
}
PrResult SaRelease(PrRendererID r) {
  return TakeBack(S().audio_renderers, r, "SequenceAudio.releaseAudioRenderer(renderer#" + I(r) + ")",
                  "a renderer the host did not make");
}
// Rounds up, so a frame's samples always fit the count: a frame of 1001/30000 of a second holds
// 1601.6 samples and gives 1602, while 1/25 of a second gives exactly 1920.
PrResult SaPerFrame(PrRendererID r, PrTicks frame, int32_t* samples) {
  if (!Holds(S().audio_renderers, r) || !samples || frame <= 0) {
    return Refuse("SequenceAudio.getSamplesPerFrame(renderer#" + I(r) + ")");
  }
  *samples = int32_t((frame * 48000 + kTicksPerSecond - 1) / kTicksPerSecond);
  Log("SequenceAudio.getSamplesPerFrame(renderer#" + I(r) + ")" + R(0) + " " + I(*samples));
  return 0;
}
// Must be called before getAudio, which refuses a renderer without this mark. Preparing again
// changes nothing and does not rewind the position.
PrResult SaPrepare(PrRendererID r) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().audio_renderers.find(r);
  PrResult res = it == S().audio_renderers.end() ? kBad : 0;
  if (!res) it->second.prepared = true;
  H().Log("SequenceAudio.prepare(renderer#" + I(r) + ")" + R(res));
  return res;
}
PrResult SaGet(PrRendererID r, float** channels, int32_t samples) {
  int64_t first;
  int32_t count;
  {
    // Checks and the advance share one lock, so the renderer cannot be released between them and
    // each call continues where the last one ended. A refused call leaves the position alone.
    std::lock_guard<std::mutex> lock(S().mutex);
    auto it = S().audio_renderers.find(r);
    if (it == S().audio_renderers.end() || !channels || samples < 0 || samples > 48000 ||
        !it->second.prepared) {
      return Refuse("SequenceAudio.getAudio(renderer#" + I(r) + ", " + I(samples) + ")");
    }
    first = it->second.position;
    count = it->second.channels;
    it->second.position += samples;
  }
  // Works from the copies taken under the lock, as the renderer may be gone by now. The caller's
  // array needs an entry, possibly null, for each of the renderer's channels.
  for (int32_t c = 0; c < count; ++c) {
    if (!channels[c]) continue;
    for (int32_t s = 0; s < samples; ++s) channels[c][s] = H().Sample(c, first + s);
  }
  Log("SequenceAudio.getAudio(renderer#" + I(r) + ", " + I(samples) + ")" + R(0) + " from " + I(first));
  return 0;
}
PrSequenceAudioSuite g_seq_audio = {SaCreate, SaRelease, SaPerFrame, SaPrepare, SaGet};

// One row of the catalogue that FindSuite searches. The table pointer is untyped, so name, version
// and table must belong together; the compiler cannot check it.
struct SuiteEntry {
  const char* name;
  int32_t version;
  const void* table;
};
// A suite answers only to the versions listed. The legacy suite has two rows that share one table,
// so both versions get the same functions.
const SuiteEntry kSuites[] = {
    {kPrPPixSuite, kPrPPixSuiteVersion, &g_ppix},
    {kPrPPixCreatorSuite, kPrPPixCreatorSuiteVersion, &g_ppix_creator},
    {kPrTimeSuite, kPrTimeSuiteVersion, &g_time},
    {kPrLegacySuite, kPrLegacySuiteVersion, &g_legacy},
    {kPrLegacySuite, kPrLegacySuiteVersion2, &g_legacy},
    {kPrMemoryManagerSuite, kPrMemoryManagerSuiteVersion, &g_memory_manager},
    {kPrWindowSuite, kPrWindowSuiteVersion, &g_window_suite},
    {kPrErrorSuite, kPrErrorSuiteVersion, &g_error},
    {kPrAudioSuite, kPrAudioSuiteVersion, &g_audio},
    {kPrPlaymodRenderSuite, kPrPlaymodRenderSuiteVersion, &g_render},
    {kPrPlaymodAudioSuite, kPrPlaymodAudioSuiteVersion, &g_play_audio},
    {kPrPlaymodDeviceControlSuite, kPrPlaymodDeviceControlSuiteVersion, &g_device_control},
    {kPrVideoSegmentSuite, kPrVideoSegmentSuiteVersion, &g_segments},
    {kPrScopeRenderSuite, kPrScopeRenderSuiteVersion, &g_scope},
    {kPrExportParamSuite, kPrExportParamSuiteVersion, &g_params},
    {kPrExportFileSuite, kPrExportFileSuiteVersion, &g_file},
    {kPrExportInfoSuite, kPrExportInfoSuiteVersion, &g_info},
    {kPrExportProgressSuite, kPrExportProgressSuiteVersion, &g_progress},
    {kPrSequenceRenderSuite, kPrSequenceRenderSuiteVersion, &g_seq_render},
    {kPrSequenceAudioSuite, kPrSequenceAudioSuiteVersion, &g_seq_audio},
};

}  // namespace

// Does nothing, as the tables are static and need no setup for a host.
void InitSuites(Host*) {}

// Name and version must both match exactly; a newer or older version gets null, not the nearest
// table. The name must not be null, since strcmp reads it. The table is static, so the caller does
// not free it.
const void* FindSuite(const char* name, int32_t version) {
  for (const SuiteEntry& e : kSuites) {
    if (version == e.version && std::strcmp(name, e.name) == 0) return e.table;
  }
  return nullptr;
}

// Types 1, 3 and 4 give 1, 6 and 16 channels; any other number, known or not, counts as stereo.
int32_t ChannelsOfType(int32_t type) { return type == 1 ? 1 : type == 3 ? 6 : type == 4 ? 16 : 2; }

// Gives one line for each kind of id still on file, with its count, and an empty list when all
// were released. It takes the state as an argument, so it does not need a current host.
std::vector<std::string> SuiteStateProblems(Host::SuiteState& s) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.segments.empty()) out.push_back(std::to_string(s.segments.size()) + " segment list(s) not released");
  if (!s.nodes.empty()) out.push_back(std::to_string(s.nodes.size()) + " timeline node(s) not released");
  if (!s.video_renderers.empty())
    out.push_back(std::to_string(s.video_renderers.size()) + " video renderer(s) not released");
  if (!s.audio_renderers.empty())
    out.push_back(std::to_string(s.audio_renderers.size()) + " audio renderer(s) not released");
  return out;
}

}  // namespace prhost
