// The document as text, and the text of a node. Both walk the tree without
// recursion, so nesting of any depth costs no stack.
#include <cstring>
#include <string>
#include <vector>

#include "dom_internal.h"

namespace tarn::msxml {
namespace {

// Text with the characters markup needs escaped; runs of plain characters
// are copied whole.
void Escape(const char* text, bool attribute, std::string* out) {
  const char* run = text;
  const char* p = text;
  for (;; ++p) {
    const char* replacement;
    switch (*p) {
      case '\0':
        out->append(run, size_t(p - run));
        return;
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '\r':
        replacement = "&#13;";
        break;
      case '"':
        if (!attribute) continue;
        replacement = "&quot;";
        break;
      case '\n':
        if (!attribute) continue;
        replacement = "&#10;";
        break;
      case '\t':
        if (!attribute) continue;
        replacement = "&#9;";
        break;
      default:
        continue;
    }
    out->append(run, size_t(p - run));
    out->append(replacement);
    run = p + 1;
  }
}

// The start tag. Returns whether the dt prefix is declared in the scope of
// the element's children: by an ancestor, by the element itself, or here,
// where the element uses the prefix and nothing declares it.
bool OpenElement(pugi::xml_node element, bool dt_declared, bool empty, std::string* out) {
  out->push_back('<');
  out->append(element.name());
  bool declares = false, uses = false;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    const char* name = a.name();
    if (name[0] == 'd' && name[1] == 't' && name[2] == ':') uses = true;
    if (name[0] == 'x' && std::strcmp(name, "xmlns:dt") == 0) declares = true;
    out->push_back(' ');
    out->append(name);
    out->append("=\"");
    Escape(a.value(), true, out);
    out->push_back('"');
  }
  bool add = !dt_declared && !declares && uses;
  if (add) {
    out->append(" xmlns:dt=\"");
    out->append(kDataTypesNamespace);
    out->push_back('"');
  }
  out->append(empty ? "/>" : ">");
  return dt_declared || declares || add;
}

void WriteLeaf(pugi::xml_node node, std::string* out) {
  switch (node.type()) {
    case pugi::node_pcdata:
      Escape(node.value(), false, out);
      break;
    case pugi::node_cdata: {
      // "]]>" cannot stand in a section: it is split across two.
      std::string_view value = node.value();
      out->append("<![CDATA[");
      for (size_t at; (at = value.find("]]>")) != std::string_view::npos;) {
        out->append(value.substr(0, at + 2));
        out->append("]]><![CDATA[");
        value.remove_prefix(at + 2);
      }
      out->append(value);
      out->append("]]>");
      break;
    }
    case pugi::node_comment:
      out->append("<!--");
      out->append(node.value());
      out->append("-->");
      break;
    case pugi::node_pi:
      out->append("<?");
      out->append(node.name());
      if (*node.value()) {
        out->push_back(' ');
        out->append(node.value());
      }
      out->append("?>");
      break;
    default:
      break;
  }
}

// One shown child of the root and everything below it, handed to the sink a
// chunk at a time. False when the sink fails.
bool WriteSubtree(pugi::xml_node top, std::string* out, const DocumentSink& sink) {
  constexpr size_t kChunk = 64 * 1024;
  if (top.type() != pugi::node_element) {
    WriteLeaf(top, out);
    return true;
  }
  // Per open element: whether the dt prefix is declared in its scope.
  std::vector<char> dt_declared;
  pugi::xml_node node = top;
  while (true) {
    if (out->size() >= kChunk) {
      if (!sink(*out)) return false;
      out->clear();
    }
    if (node.type() == pugi::node_element) {
      pugi::xml_node child = node.first_child();
      bool declared = OpenElement(node, !dt_declared.empty() && dt_declared.back(), !child, out);
      if (child) {
        dt_declared.push_back(declared);
        node = child;
        continue;
      }
    } else {
      WriteLeaf(node, out);
    }
    // Close what ends here, then go on with the next sibling.
    while (node != top && !node.next_sibling()) {
      node = node.parent();
      dt_declared.pop_back();
      out->append("</");
      out->append(node.name());
      out->push_back('>');
    }
    if (node == top) return true;
    node = node.next_sibling();
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool WriteDocument(const Tree& tree, const DocumentSink& sink) {
  std::string out;
  out.reserve(80 * 1024);
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  for (pugi::xml_node child = tree.root().first_child(); child; child = child.next_sibling()) {
    if (tree.Shown(child) && !WriteSubtree(child, &out, sink)) return false;
  }
  out.push_back('\n');
  return sink(out);
}

std::string NodeText(pugi::xml_node top) {
  pugi::xml_node_type type = top.type();
  if (type != pugi::node_element && type != pugi::node_document) return top.value();
  std::string text;
  pugi::xml_node node = top.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text.append(node.value());
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    if (node == top) break;
    node = node.next_sibling();
  }
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace tarn::msxml
