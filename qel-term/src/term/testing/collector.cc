/*
 * Helpers for the surface tests that inspect /proc: zombie_children lists this process's exited
 * but unreaped children, and fd_targets pulls descriptor targets out of `ls -l` text taken from
 * terminal output.
 */
#include "term/testing/collector.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qel::testing {

std::vector<int> zombie_children() {
  std::vector<int> out;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entry names are processes; other /proc entries are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name field is bracketed and may hold ")" or spaces, so parsing starts after the last
    // ")". For "77 (sh) Z 1234 ..." this gives state 'Z' and ppid 1234.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<std::string> fd_targets(const std::string& ls_output) {
  std::vector<std::string> out;
  std::istringstream lines(ls_output);
  std::string line;
  while (std::getline(lines, line)) {
    // Terminal output ends each line with "\r\n", and getline leaves the "\r", so it is removed
    // before taking the target.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto arrow = line.find(" -> ");
    if (arrow != std::string::npos) out.push_back(line.substr(arrow + 4));
  }
  return out;
}

}  // namespace qel::testing
