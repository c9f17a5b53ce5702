#pragma once
// Small file-system helpers with the operating system's own reasons.

#include <string>

#include <tl/expected.hpp>

namespace platform {

struct FileError {
  bool openFailed;      // the file could not be opened at all
  std::string message;  // e.g. "open /x/conf.json: No such file or directory"
};

enum class ReadExtent { wholeFile, firstLine };

// The file's content; with firstLine, reading stops once a line break has
// been read and the result ends before it.
tl::expected<std::string, FileError> readFile(const std::string& path,
                                              ReadExtent extent = ReadExtent::wholeFile);

// The process's current directory, or the empty text when it cannot be had.
std::string workingDirectory();

}  // namespace platform
