#include "util/yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <spanstream>

#include <fmt/format.h>

#include "util/text.hpp"

namespace util::yaml {

Node::Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

namespace {

// Aliases are expanded into copies, so what they may add in all is bounded (a
// few nested aliases would otherwise grow a small text into gigabytes).
inline constexpr std::size_t kMaxAliasNodes = 100'000;
inline constexpr std::size_t kMaxAliasBytes = 4 * 1024 * 1024;

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Thrown inside the builder when the document is over a bound; parse turns it
// into its error.
struct OverBound {
  std::string message;
};

// What a node and everything under it weighs: one per node plus its text.
struct Weight {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

Weight weight_of(const Node& n) {
  Weight w{1, n.value.size()};
  for (const auto& item : n.items) {
    const Weight i = weight_of(item);
    w.nodes += i.nodes;
    w.bytes += i.bytes;
  }
  for (const auto& [k, v] : n.entries) {
    const Weight a = weight_of(k), b = weight_of(v);
    w.nodes += a.nodes + b.nodes;
    w.bytes += a.bytes + b.bytes;
  }
  return w;
}

// Builds Nodes from yaml-cpp's event stream.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(std::string_view source) : source_(source) {}

  Node take() { return std::move(root_); }
  bool has_root() const { return has_root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node n = at(mark);
    // yaml-cpp reports an empty value and an explicit null alike; the source
    // text at the node's position tells them apart.
    n.kind = explicit_null_at(mark) ? Node::Kind::Null : Node::Kind::Empty;
    add(std::move(n), anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return add(at(mark), 0);
    // Every alias is a copy of its anchor, so nested aliases grow the
    // document exponentially: the copies of one document share one budget,
    // checked before anything is copied.
    aliased_.nodes += it->second.weight.nodes;
    aliased_.bytes += it->second.weight.bytes;
    if (aliased_.nodes > kMaxAliasNodes || aliased_.bytes > kMaxAliasBytes)
      throw OverBound{fmt::format("aliases expand to more than {} nodes or {} bytes at line {} column {}",
                                  kMaxAliasNodes, kMaxAliasBytes, mark.line + 1, mark.column + 1)};
    add(Node(it->second.node), 0);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n = at(mark);
    n.kind = Node::Kind::Scalar;
    n.value = value;
    n.plain = tag == "?";
    add(std::move(n), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Node n = at(mark);
    n.kind = Node::Kind::Sequence;
    open(std::move(n), anchor, mark);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Node n = at(mark);
    n.kind = Node::Kind::Mapping;
    open(std::move(n), anchor, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    Node node;
    YAML::anchor_t anchor;
    Node pending_key;
    bool has_key;
  };

  struct Anchored {
    Node node;
    Weight weight;
  };

  void open(Node n, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (stack_.size() >= kMaxDepth)
      throw OverBound{
          fmt::format("nesting deeper than {} levels at line {} column {}", kMaxDepth, mark.line + 1, mark.column + 1)};
    stack_.push_back({std::move(n), anchor, {}, false});
  }

  Node at(const YAML::Mark& mark) const {
    Node n;
    n.line = mark.line < 0 ? 0 : static_cast<std::size_t>(mark.line);
    n.column = mark.column < 0 ? 0 : static_cast<std::size_t>(mark.column);
    return n;
  }

  bool explicit_null_at(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source_.size()) return false;
    std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n' && rest[end] != '\r' && rest[end] != '\t' &&
           rest[end] != ',' && rest[end] != ']' && rest[end] != '}' && rest[end] != '#')
      ++end;
    if (!is_null_word(rest.substr(0, end))) return false;
    // "null:" would be the next key, not this value.
    std::size_t after = end;
    while (after < rest.size() && rest[after] == ' ') ++after;
    return after >= rest.size() || rest[after] != ':';
  }

  void add(Node n, YAML::anchor_t anchor) {
    if (anchor) anchors_[anchor] = Anchored{n, weight_of(n)};
    if (stack_.empty()) {
      root_ = std::move(n);
      has_root_ = true;
      return;
    }
    Open& top = stack_.back();
    if (top.node.kind == Node::Kind::Sequence) {
      top.node.items.push_back(std::move(n));
    } else if (!top.has_key) {
      if (++keys_ > kMaxKeys)
        throw OverBound{fmt::format("more than {} keys in its mappings at line {} column {}", kMaxKeys, n.line + 1,
                                    n.column + 1)};
      top.pending_key = std::move(n);
      top.has_key = true;
    } else {
      top.node.entries.emplace_back(std::move(top.pending_key), std::move(n));
      top.has_key = false;
    }
  }

  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(done.node), done.anchor);
  }

  std::string_view source_;
  std::vector<Open> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  Weight aliased_;
  std::size_t keys_ = 0;
  Node root_;
  bool has_root_ = false;
};

// The YAML library queues every token of a flow collection before the first
// one is built, so a deep "[[[[..." costs hundreds of bytes per character
// before the builder could count its depth. This pass finds such nesting
// first: it follows quoted scalars and comments, and counts a bracket only
// where a value can start, so a bracket inside a plain text is no nesting.
std::optional<std::string> flow_nesting_error(std::string_view text) {
  std::size_t depth = 0, line = 1, column = 0;
  bool value_start = true;  // a scalar or collection may start here
  for (std::size_t i = 0; i < text.size(); ++i, ++column) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      column = 0;
      value_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' || text[i - 1] == '\n')) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (value_start && (c == '\'' || c == '"')) {
      // A quoted scalar: to its closing quote ('' and \" escape one).
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\n') {
          ++line;
          column = 0;
        } else {
          ++column;
        }
        if (c == '"' && text[i] == '\\') {
          ++i;
          continue;
        }
        if (text[i] != c) continue;
        if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
      value_start = false;
      continue;
    }
    if (value_start && (c == '&' || c == '!')) {
      // An anchor or a tag: the value still starts after its name.
      while (i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\t' && text[i + 1] != '\n' &&
             (depth == 0 || (text[i + 1] != ',' && text[i + 1] != '[' && text[i + 1] != '{')))
        ++i, ++column;
      continue;
    }
    if ((c == '[' || c == '{') && (value_start || depth > 0)) {
      if (++depth > kMaxDepth)
        return fmt::format("nesting deeper than {} levels at line {} column {}", kMaxDepth, line, column + 1);
      value_start = true;
      continue;
    }
    if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      value_start = false;
      continue;
    }
    // After these a value may follow; anything else is inside a plain scalar.
    value_start = c == ',' || c == ':' || c == '-' || c == '?';
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  if (i == 0 && (s == ".nan" || s == ".NaN" || s == ".NAN")) return true;
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i == s.size();
}

// The value of a plain scalar under the core schema.
util::Json resolve_plain(std::string_view s) {
  if (s.empty() || is_null_word(s)) return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (all_digits(digits)) {
    std::int64_t v = 0;
    std::string_view number = s.front() == '+' ? s.substr(1) : s;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec == std::errc() && p == number.data() + number.size()) return v;
    std::uint64_t u = 0;
    auto [q, ec2] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (!negative && ec2 == std::errc() && q == digits.data() + digits.size()) return u;
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    std::int64_t v = 0;
    const int base = s[1] == 'x' ? 16 : 8;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, base);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  if (is_core_float(s)) {
    std::string_view body = s;
    const bool minus = body.front() == '-';
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF")
      return minus ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (body == ".nan" || body == ".NaN" || body == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    double d = 0;
    std::string_view number = s.front() == '+' ? s.substr(1) : s;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    if (p == number.data() + number.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) return d;
  }
  return std::string(s);
}

std::string key_text(const Node& key) {
  if (key.kind == Node::Kind::Scalar) return key.value;
  if (key.kind == Node::Kind::Null || key.kind == Node::Kind::Empty) return "null";
  return util::dump_json(to_json(key));
}

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
  if (auto deep = flow_nesting_error(text)) return std::unexpected(std::move(*deep));
  // Read in place: a copy of a large document cost more than refusing it.
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Builder builder(text);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
  } catch (const OverBound& e) {
    return std::unexpected(e.message);
  }
  if (!builder.has_root()) return Node{};  // an empty document
  return builder.take();
}

util::Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Empty:
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Scalar:
      return node.plain ? resolve_plain(node.value) : util::Json(node.value);
    case Node::Kind::Sequence: {
      util::Json array = util::Json::array();
      for (const auto& item : node.items) array.push_back(to_json(item));
      return array;
    }
    case Node::Kind::Mapping: {
      util::Json object = util::Json::object();
      for (const auto& [k, v] : node.entries) object[key_text(k)] = to_json(v);
      return object;
    }
  }
  return nullptr;
}

std::string position(const Node& node) { return fmt::format(" at line {} column {}", node.line + 1, node.column + 1); }

// ---------------------------------------------------------------------------
// Writing.

namespace {

bool is_printable(char32_t cp) {
  if (cp == '\t') return true;
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp >= 0x80 && cp < 0xa0) return false;
  if (cp == 0xfeff || cp == 0xfffe || cp == 0xffff) return false;
  return !(cp >= 0xd800 && cp <= 0xdfff);
}

bool all_printable(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_printable(util::next_code_point(text, pos))) return false;
  }
  return true;
}

// Texts a YAML reader (1.1 or 1.2 rules) would take for null, a boolean or a
// number when written plain.
bool reads_as_non_string(std::string_view text) {
  static constexpr std::string_view kWords[] = {"~",     "null",  "Null", "NULL", "true", "True", "TRUE", "false",
                                                "False", "FALSE", "yes",  "Yes",  "YES",  "no",   "No",   "NO",
                                                "on",    "On",    "ON",   "off",  "Off",  "OFF",  "y",    "Y",
                                                "n",     "N",     ".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
  for (const auto word : kWords) {
    if (text == word) return true;
  }
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (rest.empty()) return false;
  if (rest.front() >= '0' && rest.front() <= '9') return true;
  return rest.size() > 1 && rest.front() == '.' && rest[1] >= '0' && rest[1] <= '9';
}

// True when the text cannot stand as a plain scalar (indicator first, ": " or
// " #" inside, white space at either end).
bool breaks_plain(std::string_view text) {
  if (text.empty()) return true;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' || text.back() == '\t') return true;
  if (text.back() == ':') return true;
  return text.find(": ") != std::string_view::npos || text.find(":\t") != std::string_view::npos ||
         text.find(" #") != std::string_view::npos || text.find("\t#") != std::string_view::npos;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    char buf[16];
    if (const std::string_view escape = util::backslash_escape(cp); !escape.empty()) {
      out += escape;
    } else if (is_printable(cp)) {
      out.append(text, start, pos - start);
    } else if (cp <= 0xff) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  return out + "\"";
}

// A literal block: "|-" (no final line break) or "|" (exactly one), with an
// indentation indicator when the first line starts with a space. Nothing
// when the text cannot be written so and read back the same.
std::optional<std::string> literal_block(std::string_view text) {
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  std::string_view body = text;
  std::string header = "|";
  if (body.ends_with('\n')) {
    body.remove_suffix(1);
    if (body.empty() || body.ends_with('\n')) return std::nullopt;
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (const auto line : lines) {
    if (!all_printable(line)) return std::nullopt;
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return std::nullopt;
  }
  if (lines.front().empty() || lines.front().front() == ' ' || lines.front().front() == '\t') header += "2";
  if (!text.ends_with('\n')) header += "-";
  std::string out = header;
  for (const auto line : lines) {
    out += '\n';
    if (!line.empty()) {
      out += "  ";
      out += line;
    }
  }
  return out;
}

// The looser rule of concept files: plain whenever it reads back as the same
// string under the core schema.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  if (!resolve_plain(s).is_string()) return true;
  // YAML 1.1 readers take these as booleans; quoting keeps every reader honest.
  static const char* const kOldBooleans[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                             "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (const char* word : kOldBooleans)
    if (s == word) return true;
  const char first = s.front();
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return true;
  if (s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos) return true;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = util::next_code_point(s, pos);
    // Unicode line separators and BOMs break plain scalars in some readers.
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFD) return true;
  }
  return false;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// A literal block for multi-line text, when the text allows one.
bool block_ok(std::string_view s) {
  if (s.find('\r') != std::string_view::npos) return false;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  // The first line fixes the block's indentation, so it may not start with white space.
  if (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) return false;
  return true;
}

// A text as a scalar that reads back as the same text: plain when safe,
// single- or double-quoted otherwise. Line breaks are left to write_value.
std::string scalar_text(std::string_view text) {
  if (!needs_quotes(text)) return std::string(text);
  if (has_control(text) || text.find('\n') != std::string_view::npos) return double_quoted(text);
  return single_quoted(text);
}

// The value after "key:" or "-": " <scalar>\n", or a block.
void write_inline(const util::Json& value, int indent, std::string& out) {
  if (value.is_null()) {
    out += " null\n";
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? " true\n" : " false\n";
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    out += " " + value.dump() + "\n";
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d))
      out += " .nan\n";
    else if (std::isinf(d))
      out += d > 0 ? " .inf\n" : " -.inf\n";
    else
      out += " " + util::format_double(d) + "\n";
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.find('\n') != std::string::npos && block_ok(s)) {
      std::size_t trailing = 0;
      while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
      out += trailing == 0 ? " |-\n" : trailing == 1 ? " |\n" : " |+\n";
      const std::string_view body = std::string_view(s).substr(0, s.size() - trailing);
      std::size_t start = 0;
      for (;;) {
        const auto nl = body.find('\n', start);
        const std::string_view line = body.substr(start, nl == std::string_view::npos ? body.npos : nl - start);
        if (!line.empty()) out += spaces(indent + 2) + std::string(line);
        out += "\n";
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      for (std::size_t i = 1; i < trailing; ++i) out += "\n";
    } else {
      out += " " + scalar_text(s) + "\n";
    }
  } else if (value.is_array() && value.empty()) {
    out += " []\n";
  } else if (value.is_object() && value.empty()) {
    out += " {}\n";
  } else {
    out += " " + double_quoted(util::dump_json(value)) + "\n";
  }
}

void write_sequence(const util::Json& array, int indent, std::string& out);

void write_item(const util::Json& item, int indent, std::string& out) {
  if (item.is_object() && !item.empty()) {
    std::string nested;
    write_mapping(item, indent + 2, nested);
    // The first entry shares the line of the dash.
    out += spaces(indent) + "-" + nested.substr(static_cast<std::size_t>(indent + 1));
  } else if (item.is_array() && !item.empty()) {
    out += spaces(indent) + "-\n";
    write_sequence(item, indent + 2, out);
  } else {
    out += spaces(indent) + "-";
    write_inline(item, indent, out);
  }
}

void write_sequence(const util::Json& array, int indent, std::string& out) {
  for (const auto& item : array) write_item(item, indent, out);
}

}  // namespace

std::string mirror_scalar(std::string_view text) {
  if (text.empty()) return "''";
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
    if (auto block = literal_block(text)) return *block;
    return double_quoted(text);
  }
  if (!all_printable(text)) return double_quoted(text);
  if (reads_as_non_string(text) || breaks_plain(text)) return single_quoted(text);
  return std::string(text);
}

// A metadata key as written: unchanged when it reads back as the same string,
// else quoted (a key such as "a: b" or "- x" would otherwise break the front
// matter or add a field, and "null" would read back as no key at all).
std::string mirror_key(std::string_view key) {
  if (key.find('\n') != std::string_view::npos || key.find('\r') != std::string_view::npos || !all_printable(key)) {
    return double_quoted(key);
  }
  if (breaks_plain(key) || reads_as_non_string(key)) return single_quoted(key);
  return std::string(key);
}

void write_entry(std::string_view key, const util::Json& value, int indent, std::string& out) {
  out += spaces(indent) + scalar_text(key) + ":";
  if (value.is_object() && !value.empty()) {
    out += "\n";
    write_mapping(value, indent + 2, out);
  } else if (value.is_array() && !value.empty()) {
    out += "\n";
    write_sequence(value, indent, out);
  } else {
    write_inline(value, indent, out);
  }
}

void write_mapping(const util::Json& object, int indent, std::string& out) {
  for (const auto& [key, value] : object.items()) write_entry(key, value, indent, out);
}

}  // namespace util::yaml
