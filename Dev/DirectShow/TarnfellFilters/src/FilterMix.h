// What every filter of the library shares: the device object of its card,
// which card and channel it serves, its instance number, and the card-type
// rules under which it attaches.
#pragma once

#include <Loomset3.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

struct ITFDropFrameEvent;

// The code of the EC_ERRORABORT a filter posts when its card left the bus.
inline HRESULT tfCardLostCode() { return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED); }

// Channel kinds, also the values of the card properties that select a
// channel: output A/B (VIDEO_OUTPUT_CHANNEL), input A/B (VIDEO_INPUT_CHANNEL).
enum TFChannelKind : int32_t {
  kOutputChannelA = 0,
  kOutputChannelB = 1,
  kInputChannelA = 2,
  kInputChannelB = 3,
};

// Words of the filter identity used in debug messages.
namespace tfidentity {
constexpr uint32_t kCapture = 0x10000000, kRender = 0x20000000;
constexpr uint32_t kVideo = 0x01000000, kAudio = 0x02000000;
constexpr uint32_t kAnalogAudio = 0x00100000, kEmbeddedAudio = 0x00200000;
constexpr uint32_t kChannelA = 0x100, kChannelB = 0x200;
constexpr uint32_t Card(int card) { return card == 1 ? 0x1000 : card == 2 ? 0x2000 : card == 3 ? 0x4000 : 0; }
}  // namespace tfidentity

typedef CLoomset4*(__cdecl* LoomsetFactory4Fn)();
typedef int(__cdecl* LoomsetFrameBytesFn)(unsigned video_mode, unsigned memory_format,
                                          unsigned update_format);

class TFFilterMix {
 public:
  TFFilterMix(const char* filterName, LoomsetFactory4Fn factory);
  virtual ~TFFilterMix();
  TFFilterMix(const TFFilterMix&) = delete;
  TFFilterMix& operator=(const TFFilterMix&) = delete;

  // True when the device object is attached to `card` and the card suits the
  // filter's channel kind.
  virtual bool attach(int card, int unused = 0);
  virtual void detach();

  // 0 on success, 1 on failure or without a device object.
  int setOutputFormat(int videoMode, int memoryFormat);
  int setInputMemoryFormat(int unused, int memoryFormat);
  bool supportsMemoryFormat(int memoryFormat);
  // Whether the attached card lists `videoMode` among its modes.
  bool supportsVideoMode(int videoMode);
  // Holds one reference to `sink` (null clears), releasing the one held.
  void setDropSink(ITFDropFrameEvent* sink);
  // Whether the attached card left the bus: it answers no request any more,
  // not even for the mode of the filter's channel (every transfer and wait
  // then fails at once).
  bool cardLost();
  // True once per stream (until rearmCardLoss) when the card is lost: the
  // caller then tells the graph, whose application sees EC_ERRORABORT.
  bool firstCardLoss() { return cardLost() && !m_lossReported.exchange(true); }
  void rearmCardLoss() { m_lossReported = false; }

  // The ten-word inventory of installed cards: card codes in card order (type,
  // or HD sub-type * 65536 + 7), 33 for no card. True when a card exists.
  static bool cardInventory(uint32_t inventory[10], LoomsetFactory4Fn factory);

  // The device library's factory the filter was made with.
  LoomsetFactory4Fn factory() const { return m_factory; }

  CLoomset4* device = nullptr;
  ITFDropFrameEvent* dropSink = nullptr;
  int32_t cardNumber = 0;
  int32_t cardCount = 0;
  int32_t cardType = 0;
  int32_t instanceNumber = 0;
  char* filterName = nullptr;
  HANDLE instanceEvent = nullptr;
  BOOL syncEmbAudio = FALSE;
  int32_t channelKind = 0;
  uint32_t identityWord = 0;

 protected:
  LoomsetFactory4Fn m_factory;

 private:
  void claimInstanceNumber();
  std::atomic<bool> m_lossReported{false};
};

// Card property `id` as a 32-bit value (0 when it cannot be read), and a
// write of one (true when the card took it); both false without a device.
uint32_t tfReadCardProperty(CLoomset4* device, unsigned id, bool* ok = nullptr);
bool tfWriteCardProperty(CLoomset4* device, unsigned id, uint32_t value);
// The connector routing of `card` through an attach handle of its own
// (at most the device library's count of records). `withoutHandle` is the
// answer when no handle can be had.
long tfSetConnectorProperty(int card, int count, const ConnectorSetting* records, long withoutHandle);
long tfGetConnectorProperty(int card, int connector, int* count, ConnectorSetting* records, long withoutHandle);
// Tells the card which kind of client the device object serves.
void tfIdentifyClient(CLoomset4* device);

// Display names of the video modes, in the order the video pages list them.
struct VideoModeName {
  int mode;
  const char* name;
};
extern const VideoModeName VideoModeNameTable[20];
constexpr int kVideoModeNameCount = 20;

// Sends the formatted text (cut to 1024 characters) to the debugger output
// when `level` is 16 or above. Always true.
bool debugPrint(int level, const char* format, ...);

bool isZeroRect(const int32_t rect[4]);

// 100-ns units of frame `index`: from the frame rate when it is not 0, else
// from numerator/denominator (0 when the numerator is 0).
LONGLONG frameToReferenceTime(LONGLONG rateNumerator, LONGLONG rateDenominator, double framesPerSecond,
                              LONGLONG index);

// Bytes an overlapped transfer moved; waits for its event first when `wait`.
DWORD overlappedResult(HANDLE file, OVERLAPPED* overlapped, BOOL wait);

struct IBaseFilter;
struct IPin;
// The first pin of `filter` with direction `direction` (PIN_DIRECTION), with
// one reference for the caller, or null; every other pin seen is released.
IPin* findPinByDirection(IBaseFilter* filter, int direction);

// Dialog controls of the property pages; each answers false when the
// dialog has no control `id`.
bool setCheck(HWND dialog, int id, bool checked);
bool getCheck(HWND dialog, int id, bool* checked);
bool setInt(HWND dialog, int id, int value);  // decimal text, "%i"
// The first line of an edit control (at most 63 characters of it) as a
// decimal number; false when the line is empty.
bool getInt(HWND dialog, int id, int* value);
bool enableControl(HWND dialog, int id, bool enable);
