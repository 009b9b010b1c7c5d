#pragma once
// In-memory text files for the entry points of the encoder's file readers: a
// reader opens names, the set serves each from a buffer (a glibc cookie
// stream, no file on disk) and closes whatever a fatal error left open.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quill::fuzz {

class MemoryFiles {
 public:
  void add(std::string name, std::string text) { files_.push_back({std::move(name), std::move(text)}); }

  // The opener slot of the readers: names not in the set cannot be opened,
  // and the files are for reading only.
  static FILE *open(void *owner, const char *name, const char *mode) {
    auto *set = static_cast<MemoryFiles *>(owner);
    if (mode[0] != 'r') return nullptr;
    for (const File &f : set->files_) {
      if (f.name != name) continue;
      auto stream = std::make_unique<Stream>(Stream{&f.text, 0, nullptr, set});
      cookie_io_functions_t io{read, nullptr, nullptr, close};
      FILE *fp = fopencookie(stream.get(), "r", io);
      if (fp == nullptr) return nullptr;
      stream->fp = fp;
      set->open_.push_back(std::move(stream));
      return fp;
    }
    return nullptr;
  }

  // Closes what a reader left open (a fatal error unwound past its fclose).
  ~MemoryFiles() {
    while (!open_.empty()) std::fclose(open_.back()->fp);
  }

 private:
  struct File {
    std::string name, text;
  };
  struct Stream {
    const std::string *text;
    size_t pos;
    FILE *fp;
    MemoryFiles *owner;
  };
  static ssize_t read(void *cookie, char *buf, size_t n) {
    auto *s = static_cast<Stream *>(cookie);
    const size_t left = s->text->size() - s->pos;
    if (n > left) n = left;
    std::memcpy(buf, s->text->data() + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
  }
  static int close(void *cookie) {
    auto *s = static_cast<Stream *>(cookie);
    auto &open = s->owner->open_;
    for (size_t i = 0; i < open.size(); ++i)
      if (open[i].get() == s) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    return 0;
  }

  std::vector<File> files_;
  std::vector<std::unique_ptr<Stream>> open_;
};

// Splits the input at NUL bytes into at most `parts` texts (the last keeps
// the rest); missing parts are empty.
inline std::vector<std::string> split_parts(const uint8_t *data, size_t size, size_t parts) {
  std::vector<std::string> out(parts);
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && k + 1 < parts) {
      ++k;
      continue;
    }
    out[k].push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace quill::fuzz
