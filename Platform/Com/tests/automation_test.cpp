// OLE Automation data: coercion between the types, BSTRs, SAFEARRAYs, GUID
// text and registry scripts.
#include <gtest/gtest.h>
#include <objbase.h>
#include <oleauto.h>
#include <tarn/com_registry.h>

#include <cmath>
#include <string>

namespace {

// Exercises the automation calls from the outside, comparing results and error codes with fixed
// expectations. Wide and FromText turn ASCII literals into the UTF-16 strings and owned BSTR
// variants that the calls take. The data tests track ownership by hand, so a value placed in a
// VARIANT is released by clearing that variant. The registry tests work on real keys under
// HKEY_CLASSES_ROOT with names starting in ScriptTest, so they depend on one another's cleanup.
std::u16string Wide(const char* text) {
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The returned variant owns its string, and the caller has to pass it to VariantClear.
VARIANT FromText(const char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(Wide(text).c_str());
  return v;
}

// Runs each row through VariantChangeType. The rows sit on both sides of the type limits, such as
// 255 and 256 for VT_UI1, and separate text that is no number (type mismatch) from a number that
// does not fit (overflow).
TEST(VariantCoercion, TextToIntegersFollowsRangeAndRounding) {
  struct Row {
    const char* text;
    VARTYPE vt;
    HRESULT hr;
    // Compared only when hr is S_OK; failing rows put 0 here.
    LONGLONG value;
  };
  const Row rows[] = {
      {"42", VT_I4, S_OK, 42},
      {"  -17  ", VT_I4, S_OK, -17},
      {"+8", VT_UI1, S_OK, 8},
      {"255", VT_UI1, S_OK, 255},
      {"256", VT_UI1, DISP_E_OVERFLOW, 0},
      {"-1", VT_UI4, DISP_E_OVERFLOW, 0},
      {"2147483647", VT_I4, S_OK, 2147483647},
      {"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
      {"4294967295", VT_UI4, S_OK, 4294967295LL},
      {"9223372036854775807", VT_I8, S_OK, 9223372036854775807LL},
      {"99999999999999999999", VT_I8, DISP_E_OVERFLOW, 0},
      {"2.5", VT_I4, S_OK, 2},  // half to even
      {"3.5", VT_I4, S_OK, 4},
      {"-2.5", VT_I2, S_OK, -2},
      {"1e3", VT_I2, S_OK, 1000},
      {"1e400", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"true", VT_I4, S_OK, -1},
      {"FALSE", VT_I4, S_OK, 0},
      {"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"0x10", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"--1", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {".", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"1e", VT_I4, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, as the assertions are shared by the whole table.
    SCOPED_TRACE(std::string(row.text) + " to " + std::to_string(row.vt));
    VARIANT source = FromText(row.text);
    VARIANT out;
    // Starts as VT_EMPTY so that the failure branch can tell whether the call touched it.
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &source, 0, row.vt), row.hr);
    if (row.hr == S_OK) {
      EXPECT_EQ(out.vt, row.vt);
      // Reads the union member that belongs to the target type, because a narrow result does not
      // define the wider members.
      LONGLONG value = row.vt == VT_I2    ? out.iVal
                       : row.vt == VT_UI1 ? out.bVal
                       : row.vt == VT_UI4 ? LONGLONG(out.ulVal)
                       : row.vt == VT_I8  ? out.llVal
                                          : out.lVal;
      EXPECT_EQ(value, row.value);
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY);  // the destination is left as it was
    }
    // Only the source owns memory; out holds a plain number or nothing.
    VariantClear(&source);
  }
}

TEST(VariantCoercion, NumbersBooleansAndTextConvertBothWays) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 0.5;
  VARIANT text;
  VariantInit(&text);
  ASSERT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(text.bstrVal), u"0.5");
  VariantClear(&text);

  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  ASSERT_EQ(VariantChangeType(&text, &v, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(text.bstrVal), u"True");
  // The source string is parsed before it is freed, and "True" reads as -1, so this covers both
  // the text rule and the aliasing of source and destination.
  ASSERT_EQ(VariantChangeType(&text, &text, 0, VT_I4), S_OK);  // in place, freeing the text
  EXPECT_EQ(text.vt, VT_I4);
  EXPECT_EQ(text.lVal, -1);

  // Overwriting the tag directly is fine here because v held a boolean, which owns nothing.
  v.vt = VT_I4;
  v.lVal = 7;
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BOOL), S_OK);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);

  // By reference: the referenced value is converted.
  LONG target = 1234;
  VARIANT ref;
  VariantInit(&ref);
  // The variant borrows the address of target, so target has to outlive its use and ref needs no
  // clearing.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R4), S_OK);
  EXPECT_FLOAT_EQ(out.fltVal, 1234.0f);

  VARIANT empty;
  VariantInit(&empty);
  ASSERT_EQ(VariantChangeType(&out, &empty, 0, VT_UI4), S_OK);
  EXPECT_EQ(out.ulVal, 0u);
  VARIANT null;
  VariantInit(&null);
  null.vt = VT_NULL;
  // VT_NULL is refused, whereas VT_EMPTY just above converted to 0.
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

// Checks that the stored length, not the first null, decides how long a string is, both on
// allocation and through VariantCopy.
TEST(Bstr, KeepsLengthAndEmbeddedNulls) {
  const OLECHAR text[] = {u'a', 0, u'b'};
  BSTR b = SysAllocStringLen(text, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  // Three UTF-16 units of two bytes each.
  EXPECT_EQ(SysStringByteLen(b), 6u);
  // The terminator sits just past the counted length.
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(b[2], u'b');
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // Ownership of b passes to v, so clearing v at the end frees it and b must not be freed
  // separately.
  v.bstrVal = b;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  EXPECT_NE(copy.bstrVal, b);
  EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
  VariantClear(&copy);
  VariantClear(&v);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

// Uses a lower bound of 10 so that an index mistaken for an offset would show up at once.
TEST(SafeArray, BytesWithBoundsLocksAndCopies) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 10, 100);
  ASSERT_NE(array, nullptr);
  LONG low = 0, high = 0;
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &low), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, &high), S_OK);
  EXPECT_EQ(low, 10);
  // The upper bound is inclusive: 10 + 100 - 1 = 109.
  EXPECT_EQ(high, 109);
  EXPECT_EQ(SafeArrayGetUBound(array, 2, &high), DISP_E_BADINDEX);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);

  BYTE* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)), S_OK);
  // Each byte equals its offset, which makes the element checks below easy to derive.
  for (int i = 0; i < 100; ++i) data[i] = BYTE(i);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);  // still accessed
  ASSERT_EQ(SafeArrayUnaccessData(array), S_OK);

  // Index 109 is offset 99, the last element, and so holds 99. The next index up and the one below
  // 10 must both be refused.
  LONG index = 109;
  BYTE element = 0;
  EXPECT_EQ(SafeArrayGetElement(array, &index, &element), S_OK);
  EXPECT_EQ(element, 99);
  index = 110;
  EXPECT_EQ(SafeArrayGetElement(array, &index, &element), DISP_E_BADINDEX);
  index = 9;
  EXPECT_EQ(SafeArrayPutElement(array, &index, &element), DISP_E_BADINDEX);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  // The variant takes over the array, so clearing v is what destroys it.
  v.parray = array;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  ASSERT_NE(copy.parray, array);
  // Offset 50 - 10 = 40 in the copy, showing that bounds and data were both carried over.
  index = 50;
  EXPECT_EQ(SafeArrayGetElement(copy.parray, &index, &element), S_OK);
  EXPECT_EQ(element, 40);
  VariantClear(&copy);
  VariantClear(&v);

  // Sizes past what an array may hold are refused up front.
  SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
  // The first dimension gives 8 * 65536 = 524288 bytes, which is allowed; the second raises it to
  // 2^35, past the 2^31 limit.
  EXPECT_EQ(SafeArrayCreate(VT_R8, 2, huge), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 4), nullptr);  // elements that own memory are not kept here
}

TEST(GuidText, RoundTripsAndRefusesMalformedText) {
  const GUID guid = TARN_GUID("57E8A91C-726D-4EBD-A967-98195F10D76B");
  OLECHAR text[40];
  // The text is 38 characters with its braces, and the count returned includes the terminator.
  ASSERT_EQ(StringFromGUID2(guid, text, 40), 39);
  EXPECT_EQ(std::u16string(text), u"{57E8A91C-726D-4EBD-A967-98195F10D76B}");
  // A buffer of 38 has no room for the terminator, so 0 comes back.
  EXPECT_EQ(StringFromGUID2(guid, text, 38), 0);
  GUID back{};
  // Lower case digits must be accepted on reading, though writing produces upper case.
  ASSERT_EQ(CLSIDFromString(Wide("{57e8a91c-726d-4ebd-a967-98195f10d76b}").c_str(), &back), S_OK);
  EXPECT_EQ(back, guid);
  // In order: a digit short in the last group, no closing brace, text after the brace, a wrong
  // separator, a character that is not hexadecimal, and empty braces.
  for (const char* bad : {"{57E8A91C-726D-4EBD-A967-98195F10D76}", "{57E8A91C-726D-4EBD-A967-98195F10D76B",
                          "{57E8A91C-726D-4EBD-A967-98195F10D76B}x", "{57E8A91C_726D-4EBD-A967-98195F10D76B}",
                          "{57E8A91C-726D-4EBD-A967-98195F10D7GB}", "{}"}) {
    EXPECT_EQ(IIDFromString(Wide(bad).c_str(), &back), E_INVALIDARG) << bad;
  }
}

// Any failure to open counts as absent, so a missing key and a refused one look the same.
bool KeyExists(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(RegistryScript, MalformedScriptsChangeNothing) {
  // Left empty so that %UNKNOWN% cannot be resolved.
  const tarn::com::Replacements none;
  for (const char* bad : {
           "HKCR { ScriptTest.A = s 'x' ",             // no closing brace
           "HKCR { ScriptTest.A = s 'unterminated }",  // open quote
           "HKXX { ScriptTest.A }",                    // unknown root
           "HKCR { ScriptTest.A = q 'x' }",            // unknown value kind
           "HKCR { ScriptTest.A = s '%UNKNOWN%' }",    // no such replacement
           "HKCR { ScriptTest.A { val = s 'x' } }",    // value without a name
           "HKCR { ScriptTest.A = d '99999999999' }",  // number too wide
       }) {
    EXPECT_EQ(tarn::com::RunRegistryScript(bad, true, none), DISP_E_EXCEPTION) << bad;
    // Several scripts name the key before their mistake, so its absence shows that an error late
    // in the text leaves no partial registration.
    EXPECT_FALSE(KeyExists("ScriptTest.A")) << bad;
  }
}

TEST(RegistryScript, ForceRemoveReplacesAndPlainKeysKeepWhatOthersAdded) {
  const tarn::com::Replacements replacements = {{"WHAT", "thing"}};
  HKEY key = nullptr;
  // Creates the parent as well. Stale lies under the key that the script marks ForceRemove, and
  // Foreign under the plain one, so the two treatments can be compared.
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "ScriptTest.Forced\\Stale", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "ScriptTest.Plain\\Foreign", &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // The text covers the three escapes: %WHAT% is replaced, %% yields one percent sign, and a
  // doubled quote yields a single one.
  const char* script = R"(
    HKCR
    {
      ForceRemove ScriptTest.Forced = s 'a %WHAT% with 100%% and ''quotes'''
      {
        val Count = d '7'
      }
      ScriptTest.Plain = s 'plain'
      {
        Mine = s 'mine'
      }
    }
  )";
  ASSERT_EQ(tarn::com::RunRegistryScript(script, true, replacements), S_OK);
  EXPECT_FALSE(KeyExists("ScriptTest.Forced\\Stale"));
  char data[128];
  DWORD size = sizeof data;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "ScriptTest.Forced", 0, KEY_READ, &key), ERROR_SUCCESS);
  // A null value name reads the key's default value, which is what the script sets with the equals
  // sign after a key name.
  ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(data, "a thing with 100% and 'quotes'");
  DWORD count = 0, type = 0;
  // The previous query overwrote size with the length of the string, so it has to be set again.
  size = sizeof count;
  ASSERT_EQ(RegQueryValueExA(key, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(count, 7u);
  RegCloseKey(key);

  // The same script run with false removes what it registered.
  ASSERT_EQ(tarn::com::RunRegistryScript(script, false, replacements), S_OK);
  EXPECT_FALSE(KeyExists("ScriptTest.Forced"));
  EXPECT_FALSE(KeyExists("ScriptTest.Plain\\Mine"));
  EXPECT_TRUE(KeyExists("ScriptTest.Plain\\Foreign"));  // someone else's stays, and so its parent
  // The script leaves this key behind on purpose, so the test deletes it to give later runs a
  // clean start.
  RegDeleteTreeA(HKEY_CLASSES_ROOT, "ScriptTest.Plain");
}

}  // namespace
