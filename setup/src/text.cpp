/*
 * Builds and checks the strings setup hands to the system or shows: paths, error texts, command
 * lines and environment lists, plus one helper for window placement. The functions keep no state,
 * and the platform is asked only for its separator. commandLine relies on quote for each part, and
 * environment on nameOf and sameName to find duplicates.
 */
#include "setup.h"

namespace tw {

std::string join(Platform& p, std::string_view a, std::string_view b) {
  const char sep = p.separator();
  std::string out(a);
  if (!out.empty() && out.back() != sep && out.back() != '/') out += sep;
  out += b;
  return out;
}

bool fullPath(Platform& p, std::string_view path) {
  const auto sep = [&](std::size_t i) {
    return i < path.size() && (path[i] == p.separator() || path[i] == '/');
  };
  if (p.separator() == '/') return sep(0);
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  // "C:\x" and "\\host\x" pass; "C:x" and "\x" fail because they depend on the current folder or
  // drive.
  return (drive && sep(2)) || (sep(0) && sep(1));
}

std::string describe(const Error& err) {
  if (err.kind != Error::Kind::exit) return err.what;
  // Large codes read better in hexadecimal: 65535 stays decimal, 65536 becomes 0x10000.
  if (err.code < 65536) return "exit status " + std::to_string(err.code);
  std::string hex;
  for (std::uint32_t rest = err.code; rest; rest >>= 4) hex.insert(hex.begin(), "0123456789abcdef"[rest & 15]);
  return "exit status 0x" + hex;
}

std::string quote(std::string_view arg) {
  // An empty argument still needs its quotes, or it vanishes from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes double only where a quotation mark follows them.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  out += '"';
  return out;
}

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quote(program);
  for (const auto& a : args) line += ' ' + quote(a);
  return line;
}

namespace {

// "=C:=C:\dir" names the variable "=C:": the separator is the first '=' after the first character.
std::string_view nameOf(std::string_view entry) {
  const auto eq = entry.find('=', 1);
  return entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters fold; other bytes must match exactly.
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> environment(const std::vector<std::string>& inherited,
                                     std::string_view name, std::string_view value) {
  std::vector<std::string> all = inherited;
  all.push_back(std::string(name) + "=" + std::string(value));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool later = false;
    // Looking ahead keeps the last duplicate in its own position: Path=a, TEMP=t plus PATH=b gives
    // TEMP=t, PATH=b.
    for (std::size_t j = i + 1; j < all.size() && !later; ++j)
      later = sameName(nameOf(all[i]), nameOf(all[j]));
    if (!later) out.push_back(all[i]);
  }
  return out;
}

int centre(int screen, int size) {
  const int d = screen - size;
  // Division truncates toward zero, so a negative odd difference needs the extra -1: -55 gives
  // -28, not -27.
  return d >= 0 ? d / 2 : (d - 1) / 2;
}

}  // namespace tw
