// What the XML layer's tests share: a single-threaded apartment with a new
// document, files in the scratch folder, and the text of a saved document.
#pragma once

#include <gtest/gtest.h>
#include <msxml2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/scratch.h"

namespace msxml_test {

inline const char* const kDataTypes = "urn:schemas-microsoft-com:datatypes";

inline std::string Narrow(const _bstr_t& text) { return text.narrow(); }
inline _bstr_t Wide(const std::string& text) { return _bstr_t(text.c_str()); }

inline std::string ScratchFile(const std::string& name) {
  return testing_support::ScratchRoot() + "/" + name;
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The output of a shell command, and whether it ran with status 0.
inline bool RunCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
  int status = pclose(pipe);
  if (output) *output = text;
  return status == 0;
}

class Dom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    IXMLDOMDocument2* raw = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                               reinterpret_cast<void**>(&raw)),
              S_OK);
    ASSERT_EQ(OleRun(raw), S_OK);
    doc_.Attach(raw);
    doc_->Putasync(VARIANT_FALSE);
  }
  void TearDown() override {
    doc_.Release();
    CoUninitialize();
  }

  bool LoadText(const std::string& xml) { return doc_->loadXML(Wide(xml)) == VARIANT_TRUE; }
  bool LoadFile(const std::string& path) { return doc_->load(_variant_t(Wide(path))) == VARIANT_TRUE; }
  std::string SaveText(const std::string& name = "saved.xml") {
    std::string path = ScratchFile(name);
    doc_->save(_variant_t(Wide(path)));
    return ReadBytes(path);
  }
  // The element from a fragment, in a document whose root declares dt.
  IXMLDOMNodePtr Child(const std::string& inner) {
    EXPECT_TRUE(LoadText(std::string("<r xmlns:dt=\"") + kDataTypes + "\">" + inner + "</r>"));
    return doc_->GetdocumentElement()->GetchildNodes()->Getitem(0);
  }

  IXMLDOMDocument2Ptr doc_;
};

}  // namespace msxml_test
