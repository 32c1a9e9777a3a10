/*
 * Builds a file dialog whose type list is limited by a bit mask and which reopens on the file type
 * last picked. The chosen position lives in one per-process integer, loaded from the current
 * user's registry key on first need. Constructors take their starting filter from that integer,
 * and a type change updates it and writes it back.
 */
#include "ArvFileDialog.h"

#include <cstring>
#include <vector>

#include "RegistryRoot.h"

namespace {

const char* const kAppKey = "Software\\Tarnfell\\Arvenna";
const char* const kIndexValue = "ArvFileDialog1";

struct FileKind {
  DWORD kind;
  const char* filter;
};

// In the order the list shows them.
const FileKind kKinds[] = {
    {CArvFileDialog::KIND_ARVENNA, "Arvenna files (*.arv)|*.arv|"},
    {CArvFileDialog::KIND_VIDEO,
     "Video files (*.mov; *.cin; *.dpx; *.tga; *.avi; *.mpeg; *.mpg; *.h264)|*.mov; *.cin; *.dpx; *.tga; "
     "*.avi; "
     "*.mpeg; *.mpg; *.h264|"},
    {CArvFileDialog::KIND_AUDIO, "Audio files (*.wav)|*.wav|"},
    {CArvFileDialog::KIND_EDL, "EDL files (*.edl)|*.edl|"},
    {CArvFileDialog::KIND_BATCH, "Batch list (*.sbl)|*.sbl|"},
    {CArvFileDialog::KIND_EXPORT, "Export list (*.sel)|*.sel|"},
    {CArvFileDialog::KIND_PROJECT, "Project files (*.xml)|*.xml|"},
    {CArvFileDialog::KIND_QUICKTIME, "Quicktime (*.mov)|*.mov|"},
    {CArvFileDialog::KIND_CINEON, "Cineon (*.cin)|*.cin|"},
    {CArvFileDialog::KIND_DPX, "DPX (*.dpx)|*.dpx|"},
    {CArvFileDialog::KIND_AVI, "AVI (*.avi)|*.avi|"},
    {CArvFileDialog::KIND_TGA, "TGA (*.tga)|*.tga|"},
    {CArvFileDialog::KIND_MPEG, "Mpeg (*.mpeg; *.mpg)|*.mpeg; *.mpg|"},
    {CArvFileDialog::KIND_WAVE, "Wave (*.wav)|*.wav|"},
    {CArvFileDialog::KIND_ALL, "All files (*.*) |*.*|"},
};

// Returns a reference so that loading and type changes write the same integer; it starts at 1
// because filter positions count from 1.
int& remembered() {
  static int index = 1;
  return index;
}

// Reads the remembered index once a run.
void readRememberedOnce() {
  static bool read = false;
  if (read) return;
  // Set before the key is opened, so a failed open is not retried and the index stays 1.
  read = true;
  RegistryRoot key;
  int index = 1;
  if (key.open(kAppKey, HKEY_CURRENT_USER)) key.getInt(kIndexValue, 1, index);
  remembered() = index;
}

}  // namespace

// Each entry brings its own trailing bar, and the last one added here closes the list: a mask
// matching only the EDL entry gives "EDL files (*.edl)|*.edl||".
std::string CArvFileDialog::filterString(DWORD kindMask) {
  std::string filter;
  for (const FileKind& k : kKinds)
    if (kindMask & k.kind) filter += k.filter;
  return filter + "|";
}

int CArvFileDialog::rememberedIndex() {
  readRememberedOnce();
  return remembered();
}

CArvFileDialog::CArvFileDialog(DWORD flags, CWnd* parent, DWORD kindMask, LPCSTR fileName, LPCSTR startFolder)
    : CFileDialog((flags & OPEN) != 0, nullptr, fileName,
                  OFN_EXPLORER | OFN_ENABLESIZING | OFN_PATHMUSTEXIST |
                      ((flags & MULTI_SELECT) ? OFN_ALLOWMULTISELECT : 0) |
                      ((flags & OVERWRITE_PROMPT) ? OFN_OVERWRITEPROMPT : 0),
                  filterString(kindMask).c_str(), parent) {
  readRememberedOnce();
  m_ofn.nFilterIndex = DWORD(remembered());
  if (startFolder != nullptr) {
    // m_ofn holds just a pointer, so the dialog keeps its own copy until destruction; the extra
    // byte is for the terminator.
    m_startFolder = new char[std::strlen(startFolder) + 1];
    std::strcpy(m_startFolder, startFolder);
    m_ofn.lpstrInitialDir = m_startFolder;
  }
}

CArvFileDialog::~CArvFileDialog() { delete[] m_startFolder; }

void CArvFileDialog::OnTypeChange() {
  // Updated before the registry write, so later dialogs in this run follow the choice even if the
  // key cannot be opened.
  remembered() = int(m_ofn.nFilterIndex);
  RegistryRoot key;
  if (key.open(kAppKey, HKEY_CURRENT_USER)) key.setInt(kIndexValue, remembered());
}
