/*
 * Turns each received block into an ordered list of actions, walking it byte by byte: editing keys
 * change m_line and queue echo bytes, Enter files the trimmed line into history and emits it, and
 * arrow sequences replace m_line from history with a redraw. Only the line, the history, its index
 * and the cut-notice flag survive between blocks, so a key sequence split across two blocks is not
 * recognised as one.
 */
#include "shell/line_editor.h"

namespace {

constexpr char kEsc = 0x1B;
constexpr char kCr = 0x0D;
constexpr char kLf = 0x0A;
constexpr char kDel = 0x7F;
constexpr char kBs = 0x08;
constexpr char kTab = 0x09;
constexpr char kBackquote = 0x60;
constexpr std::string_view kRedraw = "\r\033[K> ";

// The backquote (0x60) passes here as printable and is caught in feed before it could enter the
// line.
bool accepted(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || c == kEsc || c == kCr || c == kLf || c == kDel || c == kBs ||
         c == kTab;
}

bool is_blank_char(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string trim_shell_line(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank_char(text[b])) ++b;
  while (e > b && is_blank_char(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string LineEditor::cutNotice(size_t max_line) {
  return "\r\n\r\033[KLine too long: cut at " + std::to_string(max_line) + " bytes\r\n";
}

void LineEditor::send(std::vector<Action>& out, std::string_view bytes) {
  if (!out.empty() && out.back().kind == Action::Kind::Send) {
    out.back().text.append(bytes);
  } else {
    out.push_back({Action::Kind::Send, std::string(bytes)});
  }
}

void LineEditor::endLine(std::vector<Action>& out) {
  std::string text = trim_shell_line(m_line);
  if (!text.empty()) {
    if (m_history.empty() || m_history.back() != text) {
      m_history.push_back(text);
      if (m_history.size() > m_maxHistory) m_history.erase(m_history.begin());
    }
    // Any non-empty line, stored or not, puts the index one past the newest entry, so the next up
    // arrow recalls it.
    m_historyIndex = static_cast<int>(m_history.size());
  }
  m_line.clear();
  m_cutNoticeSent = false;
  out.push_back({Action::Kind::Line, std::move(text)});
}

void LineEditor::upArrow(std::vector<Action>& out) {
  // Example: history a, b with index 2: up shows b (index 1), up shows a (index 0), a third up
  // sends nothing.
  if (m_history.empty() || m_historyIndex <= 0) return;
  --m_historyIndex;
  m_line = m_history[static_cast<size_t>(m_historyIndex)];
  m_cutNoticeSent = false;
  send(out, kRedraw);
  send(out, m_line);
}

void LineEditor::downArrow(std::vector<Action>& out) {
  m_cutNoticeSent = false;
  // At or past the newest entry the line is cleared and an empty prompt redrawn; the index stays
  // where it is.
  if (m_history.empty() || m_historyIndex >= static_cast<int>(m_history.size()) - 1) {
    m_line.clear();
    send(out, kRedraw);
    return;
  }
  ++m_historyIndex;
  m_line = m_history[static_cast<size_t>(m_historyIndex)];
  send(out, kRedraw);
  send(out, m_line);
}

void LineEditor::append(std::vector<Action>& out, char c) {
  if (m_line.size() >= m_maxLine) {
    // Only the first overflowing byte of a line sends the notice and repaints prompt and line;
    // later ones are dropped silently.
    if (!m_cutNoticeSent) {
      m_cutNoticeSent = true;
      send(out, cutNotice(m_maxLine));
      send(out, "> ");
      send(out, m_line);
    }
    return;
  }
  m_line.push_back(c);
  send(out, std::string_view(&c, 1));
}

std::vector<LineEditor::Action> LineEditor::feed(std::string_view block) {
  std::vector<Action> out;
  const size_t n = block.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = block[i];
    if (!accepted(static_cast<unsigned char>(c))) continue;
    if (c == kBackquote) {
      out.push_back({Action::Kind::StopLogView, {}});
    } else if (c == kCr || c == kLf) {
      // CR LF is one Enter only when both bytes are in the same block; split, the LF ends a
      // second, empty line.
      if (c == kCr && i + 1 < n && block[i + 1] == kLf) ++i;
      if (i + 1 < n && block[i + 1] == '\0') ++i;
      endLine(out);
    } else if (c == kEsc && i + 2 < n && block[i + 1] == '[') {
      const char key = block[i + 2];
      i += 2;
      if (key == 'A') {
        upArrow(out);
      } else if (key == 'B') {
        downArrow(out);
      }
    } else if (c == kDel || c == kBs) {
      if (!m_line.empty()) {
        m_line.pop_back();
        send(out, "\b \b");
      }
    } else {
      append(out, c);  // printable, TAB, or an ESC without its sequence
    }
  }
  return out;
}
