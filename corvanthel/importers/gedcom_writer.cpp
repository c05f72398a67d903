#include "corvanthel/importers/gedcom.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "corvanthel/importers/gedcom_characters.hpp"

namespace corvanthel::importers::gedcom {

namespace models = corvanthel::domain::models;
using support::decode_at;
using support::is_space;
using detail::boundary_length;
using detail::BOUNDARIES;
using detail::digit_value;
using detail::skip_white_space;

// ---------------------------------------------------------------------------
// Writing

namespace {

// Splits a value at every line boundary that the reader knows (CR LF counts
// once), so that no separator is ever written inside a line.
std::vector<std::string_view> text_lines(std::string_view value) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t boundary = 0;
    if (BOUNDARIES.lead[static_cast<unsigned char>(value[at])] &&
        (boundary = boundary_length(value, at)) != 0) {
      lines.push_back(value.substr(start, at - start));
      at += boundary;
      start = at;
    } else {
      ++at;
    }
  }
  lines.push_back(value.substr(start));
  return lines;
}

// Where the next chunk of `line` ends (a byte offset), at most
// MAXIMUM_SERIALIZED_VALUE code points on. The cut goes back to the last place
// where neither neighbour is white space: a CONC line that ended or began with
// a blank would lose it to editors and other programs that trim lines.
std::size_t chunk_end(std::string_view line) {
  std::size_t offsets[MAXIMUM_SERIALIZED_VALUE + 2];
  bool space[MAXIMUM_SERIALIZED_VALUE + 2];
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size() && count <= MAXIMUM_SERIALIZED_VALUE) {
    char32_t code_point;
    const std::size_t length = decode_at(line, at, code_point);
    offsets[count] = at;
    space[count] = is_space(code_point);
    ++count;
    at += length;
  }
  if (count <= MAXIMUM_SERIALIZED_VALUE) return line.size();  // the rest fits
  for (std::size_t cut = MAXIMUM_SERIALIZED_VALUE; cut >= 1; --cut)
    if (!space[cut - 1] && !space[cut]) return offsets[cut];
  return offsets[MAXIMUM_SERIALIZED_VALUE];
}

std::string_view without_trailing_white_space(std::string_view line) {
  std::size_t at = 0;
  std::size_t last_kept = 0;
  while (at < line.size()) {
    char32_t code_point;
    at += decode_at(line, at, code_point);
    if (!is_space(code_point)) last_kept = at;
  }
  return line.substr(0, last_kept);
}

bool longer_than_one_line(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < line.size(); ++count) {
    if (count == MAXIMUM_SERIALIZED_VALUE) return true;
    char32_t code_point;
    at += decode_at(line, at, code_point);
  }
  return false;
}

// Writes the head and value of one line, with its CONT and CONC lines, into
// `sink`: sink.start() gives the text a new line is appended to, sink.finish()
// ends it.
template <typename Sink>
void write_value(std::string_view head, int level, std::string_view value,
                 bool blank_after_bare_head, Sink& sink) {
  const std::string continuation_level = std::to_string(static_cast<long long>(level) + 1);
  bool first_chunk = true;
  for (std::string_view line : text_lines(value)) {
    // The end of a text line that goes on a continuation line is trimmed, as
    // readers of such lines expect; trimming the whole text line rather than
    // its last chunk makes a second writing give the same lines again.
    if (!first_chunk || longer_than_one_line(line)) line = without_trailing_white_space(line);
    bool first_of_line = true;
    do {
      const std::size_t cut = chunk_end(line);
      const std::string_view chunk = line.substr(0, cut);
      line.remove_prefix(cut);
      std::string& written = sink.start();
      if (first_chunk) {
        written.append(head);
        if (!chunk.empty() || (blank_after_bare_head && !value.empty())) written.push_back(' ');
      } else {
        written.append(continuation_level);
        written.append(first_of_line ? " CONT" : " CONC");
        if (!chunk.empty()) written.push_back(' ');
      }
      written.append(chunk);
      sink.finish();
      first_chunk = false;
      first_of_line = false;
    } while (!line.empty());
  }
}

struct VectorSink {
  std::vector<std::string>& lines;
  std::string& start() { return lines.emplace_back(); }
  void finish() {}
};

struct BufferSink {
  std::string& buffer;
  std::string_view line_end;
  std::string& start() { return buffer; }
  void finish() { buffer.append(line_end); }
};

template <typename Sink>
void write_own_lines(const GedcomNode& node, int level, Sink& out) {
  std::string head = std::to_string(level);
  head.push_back(' ');
  if (const auto xref = node.xref(); xref && !xref->empty()) {
    head.append(*xref);
    head.push_back(' ');
  }
  head.append(node.tag());
  write_value(head, level, node.value(), false, out);
}

template <typename Get, typename Sink>
void serialize_all(std::size_t count, Get get, int level, Sink& out) {
  struct Frame {
    const GedcomNodeList* list;
    std::size_t next;
    int level;
  };
  std::vector<Frame> stack;
  for (std::size_t i = 0; i < count; ++i) {
    const GedcomNode& node = get(i);
    write_own_lines(node, level, out);
    if (!node.children().empty()) stack.push_back({&node.children(), 0, level + 1});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.list->size()) {
        stack.pop_back();
        continue;
      }
      const GedcomNode& child = (*frame.list)[frame.next++];
      const int child_level = frame.level;
      write_own_lines(child, child_level, out);
      if (!child.children().empty()) stack.push_back({&child.children(), 0, child_level + 1});
    }
  }
}

}  // namespace

std::vector<std::string> serialize_nodes(std::span<const GedcomNode> nodes, int level) {
  std::vector<std::string> lines;
  VectorSink sink{lines};
  serialize_all(nodes.size(), [&](std::size_t i) -> const GedcomNode& { return nodes[i]; }, level,
                sink);
  return lines;
}

std::vector<std::string> serialize_nodes(std::span<const GedcomNode* const> nodes, int level) {
  std::vector<std::string> lines;
  VectorSink sink{lines};
  serialize_all(nodes.size(), [&](std::size_t i) -> const GedcomNode& { return *nodes[i]; }, level,
                sink);
  return lines;
}

void append_serialized_nodes(std::string& buffer, std::span<const GedcomNode> nodes, int level,
                             std::string_view line_end) {
  BufferSink sink{buffer, line_end};
  serialize_all(nodes.size(), [&](std::size_t i) -> const GedcomNode& { return nodes[i]; }, level,
                sink);
}

void append_value_lines(std::string& buffer, std::string_view head, int level,
                        std::string_view value, std::string_view line_end,
                        bool blank_after_bare_head) {
  BufferSink sink{buffer, line_end};
  write_value(head, level, value, blank_after_bare_head, sink);
}

}  // namespace corvanthel::importers::gedcom
