// Local files as the transfer suites make and check them: contents of any
// bytes, modes, and the names a directory holds.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

inline std::string RandomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    // Plenty of NULs and escape bytes among the rest.
    const unsigned roll = random() % 16;
    c = static_cast<char>(roll == 0 ? 0 : roll == 1 ? 1 : random());
  }
  return bytes;
}

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The names in a directory: a transfer that failed must leave none of its own.
inline std::set<std::string> Entries(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.insert(name);
      }
    }
    ::closedir(dir);
  }
  return names;
}
