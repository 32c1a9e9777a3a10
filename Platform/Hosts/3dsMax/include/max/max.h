// The 3D renderer's plug-in interface as the system's plug-in library calls
// it: the library exports, class descriptors and ids, the bitmap I/O device
// base class with its slots in order and the base implementations it keeps,
// bitmap information, bitmaps and their 16-bit storage with render
// information, the bitmap manager, utility objects and the main interface,
// the colour picker and CenterWindow, and the script engine's entry points.
#pragma once

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

typedef char TCHAR;
typedef int TimeValue;
typedef unsigned long SClass_ID;

constexpr SClass_ID BMM_IO_CLASS_ID = 0xB30;
constexpr SClass_ID UTILITY_CLASS_ID = 0x1020;
constexpr unsigned long VERSION_3DSMAX = 0x23281500;

class Class_ID {
 public:
  Class_ID() = default;
  Class_ID(unsigned long a, unsigned long b) : a_(a), b_(b) {}
  unsigned long PartA() const { return a_; }
  unsigned long PartB() const { return b_; }
  bool operator==(const Class_ID& o) const { return a_ == o.a_ && b_ == o.b_; }

 private:
  unsigned long a_ = 0, b_ = 0;
};

// ---- class descriptors ---------------------------------------------------------------
class ClassDesc {
 public:
  virtual ~ClassDesc() = default;
  virtual int IsPublic() = 0;
  virtual void* Create(BOOL loading = FALSE) = 0;
  virtual const TCHAR* ClassName() = 0;
  virtual SClass_ID SuperClassID() = 0;
  virtual Class_ID ClassID() = 0;
  virtual const TCHAR* Category() = 0;
  virtual BOOL OkToCreate() { return TRUE; }
};

class ClassDesc2 : public ClassDesc {
 public:
  virtual const TCHAR* InternalName() { return nullptr; }
  virtual HINSTANCE HInstance() { return nullptr; }
};

// Library exports, by name.
typedef const TCHAR* (*LibDescriptionProc)();
typedef int (*LibNumberClassesProc)();
typedef ClassDesc* (*LibClassDescProc)(int index);
typedef unsigned long (*LibVersionProc)();
typedef int (*CanAutoDeferProc)();

// ---- bitmaps ------------------------------------------------------------------------
struct BMM_Color_64 {
  WORD r, g, b, a;
};
struct BMM_Color_32 {
  BYTE r, g, b, a;
};

constexpr int BMM_TRUE_32 = 6;  // 32-bit true colour
constexpr DWORD MAP_HAS_ALPHA = 2;
constexpr int BMM_OPEN_R = 1;  // open for reading
constexpr int BMMRES_SUCCESS = 0;
constexpr int BMMRES_ERRORTAKENCARE = 1;
constexpr int BMMRES_INTERNALERROR = 3;  // I/O errors ProcessImageIOError reports
constexpr int BMMRES_INVALIDFORMAT = 12;
typedef int BMMRES;

class BitmapInfo {
 public:
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int w) { width_ = w; }
  void SetHeight(int h) { height_ = h; }
  float Aspect() const { return aspect_; }
  void SetAspect(float a) { aspect_ = a; }
  DWORD Flags() const { return flags_; }
  void SetFlags(DWORD f) { flags_ |= f; }
  int Type() const { return type_; }
  void SetType(int t) { type_ = t; }
  int FirstFrame() const { return first_; }
  int LastFrame() const { return last_; }
  void SetFirstFrame(int f) { first_ = f; }
  void SetLastFrame(int f) { last_ = f; }
  HWND GetUpdateWindow() const { return update_window_; }
  void SetUpdateWindow(HWND h) { update_window_ = h; }
  const TCHAR* Name() const { return name_.c_str(); }
  void SetName(const TCHAR* n) { name_ = n ? n : ""; }
  void CopyImageInfo(const BitmapInfo* from);

 private:
  int width_ = 0, height_ = 0;
  float aspect_ = 1.0f;
  DWORD flags_ = 0;
  int type_ = 0;
  int first_ = 0, last_ = 0;
  HWND update_window_ = nullptr;
  std::string name_;
};

// What the renderer tells about the frame it rendered.
struct RenderInfo {
  int projType = 0;
  float kx = 1, ky = 1, xc = 0, yc = 0;
  BOOL fieldRender = FALSE;
  BOOL fieldOdd = FALSE;  // the field order: FALSE even first, TRUE odd first
};

class BitmapManager;

class BitmapStorage {
 public:
  virtual ~BitmapStorage() = default;
  // Storage for the info's size; 1 when allocated, 0 when not.
  virtual int Allocate(BitmapInfo* info, BitmapManager* manager, int open_mode) = 0;
  virtual int PutPixels(int x, int y, int count, BMM_Color_64* pixels) = 0;
  virtual int GetPixels(int x, int y, int count, BMM_Color_64* pixels) = 0;
  virtual RenderInfo* GetRenderInfo() = 0;
  virtual int Width() = 0;
  virtual int Height() = 0;
  BitmapInfo bi;
};

class Bitmap {
 public:
  virtual ~Bitmap() = default;
  virtual BitmapStorage* Storage() = 0;
  virtual int Width() = 0;
  virtual int Height() = 0;
};

class BitmapManager {
 public:
  virtual ~BitmapManager() = default;
  // A folder of the installation (9: the plug-in configuration folder).
  virtual const TCHAR* GetDir(int which) = 0;
};
constexpr int APP_PLUGCFG_DIR = 9;
extern "C" BitmapManager* TheManager;
// A storage of the given type, or null.
BitmapStorage* BMMCreateStorage(BitmapManager* manager, UINT type);

// The bitmap I/O device: its slots in the host interface's order; those
// with a body here are the base implementations a device may keep.
class BitmapIO {
 public:
  virtual void* GetInterface(ULONG id) { return nullptr; }
  virtual int NumInterfaces() const { return 0; }
  virtual void* GetInterfaceAt(int i) const { return nullptr; }
  virtual ~BitmapIO() = default;
  virtual int ExtCount() = 0;
  virtual const TCHAR* Ext(int n) = 0;
  virtual const TCHAR* LongDesc() = 0;
  virtual const TCHAR* ShortDesc() = 0;
  virtual const TCHAR* AuthorName() = 0;
  virtual const TCHAR* CopyrightMessage() = 0;
  virtual unsigned int Version() = 0;
  virtual int Capability() = 0;
  virtual void ShowAbout(HWND parent) = 0;
  virtual BOOL ShowImage(HWND parent, BitmapInfo* info) { return FALSE; }
  virtual BOOL ShowControl(HWND parent, DWORD flag) = 0;
  virtual DWORD EvaluateConfigure() = 0;
  virtual BOOL LoadConfigure(void* block) = 0;
  virtual BOOL SaveConfigure(void* block) = 0;
  virtual void GetCfgFilename(TCHAR* filename) = 0;
  virtual BOOL ReadCfg() = 0;
  // TRUE when the file was written whole and closed.
  virtual BOOL WriteCfg() = 0;
  virtual BOOL ValidatePiData(BitmapInfo* info) { return FALSE; }
  virtual int ChannelsRequired() { return 0; }
  virtual BOOL GetImageInfoDlg(HWND parent, BitmapInfo* info, const TCHAR* filename = nullptr) {
    return FALSE;
  }
  virtual BMMRES GetImageInfo(BitmapInfo* info) = 0;
  virtual BMMRES GetImageName(BitmapInfo* info, TCHAR* filename) {
    if (filename) filename[0] = 0;
    return BMMRES_SUCCESS;
  }
  virtual BitmapStorage* Load(BitmapInfo* info, Bitmap* map, BMMRES* status) = 0;
  virtual BMMRES OpenOutput(BitmapInfo* info, Bitmap* map) = 0;
  virtual BMMRES Write(int frame) = 0;
  virtual int Close(int flag) = 0;
  virtual void* GetPaviFile() { return nullptr; }
  virtual BOOL EvalMatch(const TCHAR* matchString) { return FALSE; }

  // Host services for devices.
  // Pixels of the output bitmap ready for an 8-bit device, dithered when the host dithers.
  int GetDitheredOutputPixels(int x, int y, int count, BMM_Color_32* pixels, int process_gamma);
  // Reports an I/O error on the info; answers the code.
  BMMRES ProcessImageIOError(BitmapInfo* info, int code);

  BitmapInfo bi;
  Bitmap* map = nullptr;
};

// ---- utilities and the main interface ------------------------------------------------------
class Interface {
 public:
  virtual ~Interface() = default;
  virtual HWND AddRollupPage(HINSTANCE instance, const TCHAR* dialog, DLGPROC proc, const TCHAR* title,
                             LPARAM param, DWORD flags, int category) = 0;
  virtual void DeleteRollupPage(HWND page) = 0;
  virtual void RedrawViews(TimeValue t, DWORD flag) = 0;
  virtual TimeValue GetTime() = 0;
};
class IUtil {
 public:
  virtual ~IUtil() = default;
  virtual void CloseUtility() = 0;
};

class UtilityObj {
 public:
  virtual void BeginEditParams(Interface* ip, IUtil* iu) = 0;
  virtual void EndEditParams(Interface* ip, IUtil* iu) = 0;
  virtual void SelectionSetChanged(Interface* ip, IUtil* iu) {}
  virtual void DeleteThis() = 0;
  virtual void SetStartupParam(const TCHAR* param) {}
  virtual ~UtilityObj() = default;
};

// ---- host dialogs ----------------------------------------------------------------------
struct IPoint2 {
  int x, y;
};
class HSVCallback;
// The colour picker: TRUE with the chosen colour (0x00BBGGRR) when confirmed.
int HSVDlg_Do(HWND parent, DWORD* colour, IPoint2* position, HSVCallback* callback, const TCHAR* name);
void CenterWindow(HWND window, HWND parent);

// ---- the script engine ---------------------------------------------------------------------
// A stand-in that records what it runs: it compiles the statements it knows
// (fileIn "<path>") and raises its error on any other text.
class CharStream {
 public:
  virtual ~CharStream() = default;
  virtual void close() {}
};
class StringStream : public CharStream {
 public:
  explicit StringStream(const TCHAR* text) : text_(text ? text : "") {}
  const std::string& text() const { return text_; }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::string text_;
  bool closed_ = false;
};
class Value {
 public:
  virtual ~Value() = default;
  virtual Value* eval() = 0;
};
class CompileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class Parser {
 public:
  explicit Parser(CharStream* errout) : out_(errout) {}
  // The compiled code of the whole stream; throws CompileError when it cannot compile.
  Value* compile_all(CharStream* stream);

 private:
  CharStream* out_;
};
// The script thread's locals: its output stream and the current error frame.
struct MAXScript_TLS {
  CharStream* current_stdout = nullptr;
  void* error_frame = nullptr;
};
void init_thread_locals();
MAXScript_TLS* thread_locals();
