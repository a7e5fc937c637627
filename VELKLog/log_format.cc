/*
 * Builds the text the logger writes: the per-line prefix, the time part of a file name and the
 * three-line file header. It also holds the byte-complement scrambling used for encrypted logs and
 * a reader for boolean environment switches. The functions keep no state, so the logging module
 * calls them from any thread.
 */
#include "VELKLog/log_format.h"

#include <cstdio>
#include <cstdlib>

namespace VELK::sLog::format {

// A trailing template list is cut first, then the scan looks for the first "(" outside <...> and
// [...]. Each space outside them moves the start, which drops the return type. Example: "void
// Foo::bar(int) const" starts after "void ", stops at "(" and gives "Foo::bar".
std::string FunctionName(std::string_view p) {
  if (size_t w = p.rfind(" [with "); w != std::string_view::npos && p.back() == ']')
    p = p.substr(0, w);
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // Skipped whole, so its "(" and ")" are not taken for the parameter list.
    if (p.compare(i, 10, "operator()") == 0) {
      i += 9;
      continue;
    }
    if (c == '<' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ']') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      // A "(" at the very start leaves nothing to return, so the input comes back unchanged.
      if (i == start) return std::string(p);
      return std::string(p.substr(start, i - start));
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  return std::string(p);
}

namespace {
// Two decimal digits, zero-padded: 7 gives "07" and 123 gives "23".
void Two(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + (v / 10) % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

void AppendPrefix(std::string* out, int severity, const std::tm& t, long usec,
                  long tid, std::string_view function, int line) {
  static const char kLetters[] = "IWEF";
  char buf[64];
  out->push_back('[');
  // Severities 0 to 3 map to I, W, E and F; any other value prints U.
  out->push_back(severity >= 0 && severity < 4 ? kLetters[severity] : 'U');
  out->append("] [");
  Two(out, t.tm_mon + 1);
  out->push_back('-');
  Two(out, t.tm_mday);
  out->push_back(' ');
  Two(out, t.tm_hour);
  out->push_back(':');
  Two(out, t.tm_min);
  out->push_back(':');
  Two(out, t.tm_sec);
  // Microseconds are zero-padded to six digits, and the thread id is right-aligned in five
  // columns.
  int n = snprintf(buf, sizeof buf, ".%06ld] [%5ld] [", usec, tid);
  out->append(buf, static_cast<size_t>(n));
  out->append(function);
  n = snprintf(buf, sizeof buf, ":%d]", line);
  out->append(buf, static_cast<size_t>(n));
}

std::string FileTimestamp(const std::tm& t, int millis) {
  char buf[64];
  snprintf(buf, sizeof buf, "_%04d-%02d-%02d_%02d-%02d-%02d-%03d", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis);
  return buf;
}

std::string Header(const std::tm& c, long bias, std::string_view host, long pid,
                   const std::tm& boot) {
  char buf[128];
  std::string out;
  snprintf(buf, sizeof buf, "Log file created at: %04d/%02d/%02d %02d:%02d:%02d:Time Bias:%ld\n",
           c.tm_year + 1900, c.tm_mon + 1, c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec, bias);
  out += buf;
  out += "Running on machine: ";
  out += host;
  snprintf(buf, sizeof buf, " PID:%ld UpTime:", pid);
  out += buf;
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &boot);
  out += buf;
  out += "\n";
  out += "Log line format: [IWEF] [mm-dd hh:mm:ss.uuuuuu] [thread_id] [class::function] msg\n";
  return out;
}

void Scramble(std::string* line) {
  if (line->empty()) return;
  const unsigned char first = static_cast<unsigned char>((*line)[0]);
  if (first < 0x01 || first > 0x7F || first == 0x0A) return;
  for (size_t i = 0; i < line->size(); ++i) {
    char& c = (*line)[i];
    if (c == '\0') {
      // The rest of the text is dropped; the line keeps its line feed.
      line->resize(i);
      line->push_back('\n');
      return;
    }
    if (c != '\n') c = static_cast<char>(~static_cast<unsigned char>(c));
  }
}

void Unscramble(std::string* text) {
  for (char& c : *text)
    if (c != '\n') c = static_cast<char>(~static_cast<unsigned char>(c));
}

bool EnvBool(const char* name, bool fallback) {
  const char* v = getenv(name);
  if (!v) return fallback;
  if (!*v) return true;
  switch (v[0]) {
    case 't': case 'T': case 'y': case 'Y': case '1':
      return true;
    default:
      return false;
  }
}

}  // namespace VELK::sLog::format
