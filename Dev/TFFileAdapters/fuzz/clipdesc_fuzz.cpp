// Any bytes as a clip description: reading it and opening the media it names
// must end cleanly, whatever names and numbers it holds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "../src/clipdesc/ARVFileAdapter.h"
#include "../src/core/text_convert.h"
#include "sequence_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i < size; ++i) text += wchar_t(data[i]);
  std::wistringstream in(text);
  TextFileContainer container(in);
  ARVFileAdapter memory;
  memory.ReadDescription(container);

  const std::string path = tffa_fuzz::folder() + "clip.arv";
  if (!tffa_fuzz::writeFile(path, data, size)) return 0;
  ARVFileAdapter clip;
  if (!clip.SetClipPath(tffa::wideFromNarrow(path.c_str()).c_str())) return 0;
  if (clip.OpenRead(0) == 1) {
    TFFA_FileInfo info;
    clip.GetFileInfo(info);
    clip.GetFrameCount();
    clip.CloseRead();
  }
  return 0;
}
