#pragma once
// The request and answer of a custom URL scheme, as the shell sees them: plain values with no
// GTK or WebKit types, so that answers can be built on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/descriptor_budget.hpp"
#include "wire/unique_fd.hpp"

namespace korrin_desktop::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string uri;     // the whole request URI, e.g. "korrin://localhost/index.html?v=3"
  HeaderList headers;
  std::vector<std::uint8_t> body;
};

// A body that WebKit reads from an open file as it goes, a chunk at a time, so that an answer
// never holds the whole file in memory. The slot stands for the descriptors the answer holds
// (kDescriptorsPerFileBody: the file and the two ends of the pipe it goes through) and goes back
// to its budget when WebKit is done with the file.
struct FileBody {
  UniqueFd fd;
  std::uint64_t size = 0;
  DescriptorBudget::Slot slot;
};

struct SchemeAnswer {
  unsigned status = 200;
  HeaderList headers;  // in order; a name may repeat
  std::vector<std::uint8_t> body;  // the body, unless `file` is set
  std::optional<FileBody> file;
};

}  // namespace korrin_desktop::platform
