// The test shell's line editor for one connection, free of sockets: it takes
// the client's bytes (telnet commands already removed) one received block at
// a time and answers with what to send back (echo, erase, recalled history
// lines) and which lines were completed, in order.
//
// Bytes kept: printable ASCII, ESC, CR, LF, DEL, BS, TAB; everything else
// (other control bytes, 0x80-0xFF) is skipped. Keys:
//   Enter (CR, LF, CR LF; a NUL after either is eaten) ends the line;
//   BS/DEL erase the last character; ESC [ A / ESC [ B (all three in one
//   block) walk the history; '`' asks to stop a running log view.
// Bounds: a line keeps at most `max_line` bytes (the rest is dropped, once
// with a notice per line); the history keeps the newest `max_history`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class LineEditor {
 public:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxHistory = 100;

  struct Action {
    enum class Kind {
      Send,         // bytes to send to the client
      Line,         // a completed line, trimmed (may be empty)
      StopLogView,  // the backquote key
    };
    Kind kind;
    std::string text;
    bool operator==(const Action&) const = default;
  };

  explicit LineEditor(size_t max_line = kMaxLine, size_t max_history = kMaxHistory)
      : m_maxLine(max_line), m_maxHistory(max_history) {}

  // Handles one received block; consecutive sends are merged into one action.
  std::vector<Action> feed(std::string_view block);

  const std::string& currentCommand() const { return m_line; }
  const std::vector<std::string>& commandHistory() const { return m_history; }
  int historyIndex() const { return m_historyIndex; }

  // The line cut notice, sent once per line that reaches the bound.
  static std::string cutNotice(size_t max_line);

 private:
  void send(std::vector<Action>& out, std::string_view bytes);
  void endLine(std::vector<Action>& out);
  void upArrow(std::vector<Action>& out);
  void downArrow(std::vector<Action>& out);
  void append(std::vector<Action>& out, char c);

  size_t m_maxLine;
  size_t m_maxHistory;
  std::string m_line;
  std::vector<std::string> m_history;
  int m_historyIndex = -1;
  bool m_cutNoticeSent = false;
};

// Without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string trim_shell_line(std::string_view text);
