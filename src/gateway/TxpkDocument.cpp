#include "gateway/TxpkDocument.h"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "gateway/JSonIFace2x.h"
#include "gateway/JsonText.h"

namespace quorvex {
namespace {

// ---- Styled writer ----------------------------------------------------------
//
// The library's styled layout, rebuilt so that real numbers can take our
// text form (the library prints 17 significant digits, 922.1 becoming
// 922.10000000000002). The layout rules, quirks included, are the library's:
// a value goes straight after the text when that ends in a space, arrays of
// scalars are measured before deciding between one line and many.

constexpr std::size_t kRightMargin = 74;
constexpr std::size_t kIndentSize = 3;

void AppendHex16(std::string& out, unsigned code) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(code >> shift) & 0xF];
}

// Code point of the UTF-8 sequence at `p` (advanced to its last byte); the
// replacement character for what the library also refuses (sequences cut
// short, overlong forms, surrogates, lead bytes above 0xF7).
unsigned DecodeUtf8(const char*& p, const char* end) {
  constexpr unsigned kReplacement = 0xFFFD;
  const unsigned first = static_cast<unsigned char>(*p);
  auto cont = [&p](int i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])) & 0x3F; };
  if (first < 0x80) return first;
  if (first < 0xE0) {
    if (end - p < 2) return kReplacement;
    const unsigned code = ((first & 0x1F) << 6) | cont(1);
    p += 1;
    return code < 0x80 ? kReplacement : code;
  }
  if (first < 0xF0) {
    if (end - p < 3) return kReplacement;
    const unsigned code = ((first & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    p += 2;
    if (code >= 0xD800 && code <= 0xDFFF) return kReplacement;
    return code < 0x800 ? kReplacement : code;
  }
  if (first < 0xF8) {
    if (end - p < 4) return kReplacement;
    const unsigned code = ((first & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    p += 3;
    return code < 0x10000 ? kReplacement : code;
  }
  return kReplacement;
}

// A string as the library quotes it: the usual short escapes, other control
// characters and everything beyond ASCII as \uXXXX (surrogate pairs above
// the basic plane), "/" left alone.
std::string QuoteString(std::string_view text) {
  std::string out = "\"";
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p != end; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        unsigned code = DecodeUtf8(p, end);
        if (code < 0x20) {
          AppendHex16(out, code);
        } else if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x10000) {
          AppendHex16(out, code);
        } else {
          code -= 0x10000;
          AppendHex16(out, 0xD800 + ((code >> 10) & 0x3FF));
          AppendHex16(out, 0xDC00 + (code & 0x3FF));
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string RealForDocument(double value) {
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value < 0 ? "-1e+9999" : "1e+9999";
  return JsonRealText(value);
}

// Nesting of `value`, counting each array or object level; stops counting
// once past `limit`.
int Depth(const Json::Value& value, int limit) {
  if (!value.isArray() && !value.isObject()) return 0;
  if (limit < 0) return 1;
  int deepest = 0;
  for (const Json::Value& child : value) {
    const int d = Depth(child, limit - 1);
    if (d > deepest) deepest = d;
    if (deepest > limit) break;
  }
  return deepest + 1;
}

class StyledWriter {
 public:
  std::string Write(const Json::Value& root) {
    doc_.clear();
    indent_.clear();
    addChildValues_ = false;
    WriteValue(root);
    doc_ += '\n';
    return doc_;
  }

 private:
  void PushValue(const std::string& text) {
    if (addChildValues_)
      childValues_.push_back(text);
    else
      doc_ += text;
  }

  void WriteIndent() {
    if (!doc_.empty()) {
      const char last = doc_.back();
      if (last == ' ') return;  // already indented (after "key" : )
      if (last != '\n') doc_ += '\n';
    }
    doc_ += indent_;
  }

  void WriteWithIndent(const std::string& text) {
    WriteIndent();
    doc_ += text;
  }

  void Indent() { indent_.append(kIndentSize, ' '); }
  void Unindent() { indent_.resize(indent_.size() - kIndentSize); }

  void WriteValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue: PushValue("null"); break;
      case Json::intValue: PushValue(std::to_string(value.asLargestInt())); break;
      case Json::uintValue: PushValue(std::to_string(value.asLargestUInt())); break;
      case Json::realValue: PushValue(RealForDocument(value.asDouble())); break;
      case Json::booleanValue: PushValue(value.asBool() ? "true" : "false"); break;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        PushValue(value.getString(&begin, &end)
                      ? QuoteString(std::string_view(begin, static_cast<std::size_t>(end - begin)))
                      : std::string());
        break;
      }
      case Json::arrayValue: WriteArray(value); break;
      case Json::objectValue: WriteObject(value); break;
    }
  }

  void WriteObject(const Json::Value& value) {
    const std::vector<std::string> names = value.getMemberNames();
    if (names.empty()) {
      PushValue("{}");
      return;
    }
    WriteWithIndent("{");
    Indent();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Json::Value* child = FindJsonMember(value, names[i]);
      // The library prints a key only up to its first NUL.
      WriteWithIndent(QuoteString(TextUpToNul(names[i])));
      doc_ += " : ";
      if (child != nullptr) WriteValue(*child);
      if (i + 1 < names.size()) doc_ += ',';
    }
    Unindent();
    WriteWithIndent("}");
  }

  void WriteArray(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    if (size == 0) {
      PushValue("[]");
      return;
    }
    if (IsMultilineArray(value)) {
      WriteWithIndent("[");
      Indent();
      const bool hasChildValues = !childValues_.empty();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (hasChildValues) {
          WriteWithIndent(childValues_[i]);
        } else {
          WriteIndent();
          WriteValue(value[i]);
        }
        if (i + 1 < size) doc_ += ',';
      }
      Unindent();
      WriteWithIndent("]");
    } else {
      doc_ += "[ ";
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) doc_ += ", ";
        doc_ += childValues_[i];
      }
      doc_ += " ]";
    }
  }

  // One line when every element is a scalar (or an empty container) and
  // "[ " + elements joined by ", " + " ]" stays under the margin. Leaves the
  // element texts in childValues_ whenever it measured them.
  bool IsMultilineArray(const Json::Value& value) {
    const Json::ArrayIndex size = value.size();
    bool multiline = static_cast<std::size_t>(size) * 3 >= kRightMargin;
    childValues_.clear();
    for (Json::ArrayIndex i = 0; i < size && !multiline; ++i) {
      const Json::Value& child = value[i];
      multiline = (child.isArray() || child.isObject()) && !child.empty();
    }
    if (!multiline) {
      childValues_.reserve(size);
      addChildValues_ = true;
      std::size_t lineLength = 4 + (static_cast<std::size_t>(size) - 1) * 2;
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        WriteValue(value[i]);
        lineLength += childValues_[i].size();
      }
      addChildValues_ = false;
      multiline = lineLength >= kRightMargin;
    }
    return multiline;
  }

  std::string doc_;
  std::string indent_;
  std::vector<std::string> childValues_;
  bool addChildValues_ = false;
};

}  // namespace

bool WriteStyledJson(const Json::Value& value, std::string& text) {
  if (Depth(value, kJsonMaxDepth) > kJsonMaxDepth) return false;
  text = StyledWriter().Write(value);
  return true;
}

// ---- Downlink document ------------------------------------------------------------

void CJSonIFace2x::ResetTx() {
  m_TxKey.clear();
  m_TxDoc = Json::Value();
}

bool CJSonIFace2x::GetTxText(std::string& text) const {
  if (m_TxDoc.isNull()) return false;
  std::string written;
  if (!WriteStyledJson(m_TxDoc, written)) return false;
  written += '\n';
  text = std::move(written);
  return true;
}

}  // namespace quorvex
