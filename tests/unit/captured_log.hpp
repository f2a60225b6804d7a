#pragma once
// What the code under test writes to the shell's log domain while this object lives, debug lines
// included whatever G_MESSAGES_DEBUG says.
//
//   CapturedLog log;
//   (void)read_shell_config(file);
//   EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING: shell.json refused, ..."}));

#include <glib.h>

#include <string>
#include <vector>

namespace korrin_desktop::testing_support {

class CapturedLog {
 public:
  CapturedLog()
      : handler_(g_log_set_handler(G_LOG_DOMAIN, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                                             G_LOG_FLAG_RECURSION),
                                   &CapturedLog::keep, this)) {}
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() { g_log_remove_handler(G_LOG_DOMAIN, handler_); }

  // Each line as "LEVEL: text", LEVEL being DEBUG, WARNING or OTHER.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

 private:
  static void keep(const gchar*, GLogLevelFlags level, const gchar* text, gpointer self) {
    const char* name = (level & G_LOG_LEVEL_DEBUG) ? "DEBUG" : (level & G_LOG_LEVEL_WARNING) ? "WARNING" : "OTHER";
    static_cast<CapturedLog*>(self)->lines_.push_back(std::string(name) + ": " + text);
  }

  std::vector<std::string> lines_;
  guint handler_;
};

}  // namespace korrin_desktop::testing_support
