// BSTR: [32-bit byte count][text][null]; the pointer is to the text.
#include <oleauto.h>

#include <cstdlib>
#include <cstring>

namespace {

// Implements the BSTR functions over malloc, keeping the byte count in front of the text so a
// length is read back without scanning. Allocations all end in AllocateBytes; freeing and length
// queries step back to the block through BlockOf. A BSTR passed in must therefore come from these
// functions.
constexpr UINT kMaxBytes = 0x7FFFFFF0u;

BSTR AllocateBytes(const void* data, UINT bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // The third spare byte serves odd lengths: with 3 bytes of data, offsets 3 to 5 are zeroed, so
  // the character at offset 4 reads as null.
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR) + 1));
  if (!block) return nullptr;
  uint32_t count = bytes;
  std::memcpy(block, &count, sizeof count);
  uint8_t* text = block + sizeof(uint32_t);
  if (data) {
    std::memcpy(text, data, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  std::memset(text + bytes, 0, sizeof(OLECHAR) + 1);
  return reinterpret_cast<BSTR>(text);
}

uint8_t* BlockOf(BSTR bstr) { return reinterpret_cast<uint8_t*>(bstr) - sizeof(uint32_t); }

}  // namespace

BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT chars) {
  // Checked before multiplying, which could wrap in 32 bits: 0x80000001 characters would become 2
  // bytes.
  if (chars > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return AllocateBytes(text, chars * UINT(sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, UINT(std::char_traits<char16_t>::length(text)));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT length) { return AllocateBytes(bytes, length); }

INT WINAPI SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT chars) {
  if (!bstr) return FALSE;
  // The copy is made before the old string is freed, so text may point into *bstr, and a failed
  // allocation leaves *bstr as it was.
  BSTR fresh = SysAllocStringLen(text, chars);
  if (!fresh) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

INT WINAPI SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (!text) return FALSE;
  return SysReAllocStringLen(bstr, text, UINT(std::char_traits<char16_t>::length(text)));
}

void WINAPI SysFreeString(BSTR bstr) {
  if (bstr) std::free(BlockOf(bstr));
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t count;
  std::memcpy(&count, BlockOf(bstr), sizeof count);
  return count;
}

UINT WINAPI SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / UINT(sizeof(OLECHAR)); }
