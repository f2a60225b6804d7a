#pragma once
// Writes tar archives byte by byte, so that tests can make the entries no well-behaved tar
// program would write: absolute names, "..", links, bad checksums, truncations.
//
//   TarBuilder tar;
//   tar.file("bin/dunmere", "#!/bin/sh\n", 0755).folder("lib").symlink("x", "/etc/passwd");
//   write_file(path, tar.finish());

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace korrin_desktop::testing_support {

class TarBuilder {
 public:
  TarBuilder& entry(std::string_view name, char type, std::string_view data = {}, unsigned mode = 0644,
                    std::string_view link = {}, std::string_view prefix = {}) {
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    octal(header, 100, 8, mode);
    octal(header, 108, 8, 0);
    octal(header, 116, 8, 0);
    octal(header, 124, 12, data.size());
    octal(header, 136, 12, 1765000000);
    header[156] = type;
    std::memcpy(header.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(header.data() + 257,
                "ustar\0"
                "00",
                8);
    std::memcpy(header.data() + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    out_ += header;
    out_ += data;
    out_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  TarBuilder& file(std::string_view name, std::string_view data, unsigned mode = 0644) {
    return entry(name, '0', data, mode);
  }
  TarBuilder& folder(std::string_view name) { return entry(name, '5', {}, 0755); }
  TarBuilder& symlink(std::string_view name, std::string_view target) { return entry(name, '2', {}, 0777, target); }
  TarBuilder& hardlink(std::string_view name, std::string_view target) { return entry(name, '1', {}, 0644, target); }
  // A GNU long-name record for the next entry.
  TarBuilder& long_name(std::string_view name) { return entry("././@LongLink", 'L', std::string(name) + '\0'); }
  // A pax record "path=NAME" for the next entry.
  TarBuilder& pax_path(std::string_view name) { return pax_record("path", name); }
  // A pax record "KEY=VALUE" for the next entry; the value may hold any byte, NUL included.
  TarBuilder& pax_record(std::string_view key, std::string_view value) {
    std::string record = " " + std::string(key) + "=" + std::string(value) + "\n";
    std::size_t length = record.size() + 1;
    while (std::to_string(length).size() + record.size() != length) ++length;
    return entry("PaxHeaders/x", 'x', std::to_string(length) + record);
  }

  // The archive so far, without the end-of-archive blocks.
  [[nodiscard]] const std::string& bytes() const { return out_; }
  [[nodiscard]] std::string finish() const { return out_ + std::string(1024, '\0'); }

 private:
  static void octal(std::string& header, std::size_t at, std::size_t width, unsigned long long value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), value);
    std::memcpy(header.data() + at, digits, width - 1);
  }

  std::string out_;
};

}  // namespace korrin_desktop::testing_support
