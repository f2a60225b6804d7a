// Build-time tool: writes a C++ source that defines one byte array with the contents of a file,
// Brotli-compressed when asked. Usage: embed_tool OUT.cpp SYMBOL INPUT [--brotli]
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // The exit code is 2 for wrong usage and 1 for an unreadable input, a failed compression or a
  // failed write.
  if (argc < 4) {
    std::fprintf(stderr, "usage: embed_tool OUT.cpp SYMBOL INPUT [--brotli]\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_tool: cannot read %s\n", argv[3]);
    return 1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (argc > 4 && std::string(argv[4]) == "--brotli") {
    // The buffer is sized to Brotli's worst-case bound plus slack; size passes in the capacity and
    // comes back as the compressed length, which the later resize applies.
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    size_t size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(), data.data(),
                               &size, packed.data())) {
      std::fprintf(stderr, "embed_tool: compression failed\n");
      return 1;
    }
    packed.resize(size);
    data = std::move(packed);
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << "#include <cstddef>\n#include <span>\n\nnamespace korrin_desktop::embedded {\n";
  out << "alignas(16) static const unsigned char data_[] = {";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<int>(data[i]) << ",";
  }
  // An empty input still needs one element because a zero-length array is not valid C++, while the
  // span's length stays 0.
  if (data.empty()) out << "0";
  // The extern declaration gives the const span external linkage, since a namespace-scope const
  // would otherwise have internal linkage.
  out << "\n};\nextern const std::span<const unsigned char> " << argv[2] << ";\n";
  out << "const std::span<const unsigned char> " << argv[2] << "{data_, " << data.size() << "};\n}\n";
  // A failed open or write of the output stream yields 1.
  return out ? 0 : 1;
}
