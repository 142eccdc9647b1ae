#include <array>
#include <cstring>

#include "kitbag/icapcli/icapcli.h"

namespace kitbag::icapcli {

namespace {

// The EICAR test file, kept scrambled so that this program's own image is
// no match for a scanner: stored[i] = byte ^ key[i % 5] ^ (i * 29 + 7).
constexpr std::array<uint8_t, 5> kKey = {0x5a, 0xc3, 0x17, 0x8e, 0x3d};
constexpr std::array<uint8_t, 68> kStored = {
    0x05, 0xd2, 0x19, 0xf1, 0x16, 0xe7, 0x36, 0x84, 0x31, 0x6a, 0x47, 0xd9, 0x24, 0x54,
    0xf8, 0xd5, 0x20, 0xcb, 0xcf, 0x4d, 0x38, 0x9c, 0xd1, 0x6f, 0xab, 0xb1, 0x47, 0x25,
    0xf8, 0x24, 0x74, 0x08, 0xe2, 0x67, 0x8f, 0xf0, 0x99, 0x61, 0x9f, 0x0e, 0x87, 0x2b,
    0xf3, 0x29, 0x70, 0x2e, 0xb7, 0x1b, 0xb0, 0xfb, 0xbe, 0x5e, 0xd1, 0xd2, 0x5d, 0x4b,
    0xc8, 0x46, 0x51, 0xc2, 0xc5, 0x76, 0x3b, 0x80, 0x32, 0x15, 0x0a, 0xa3,
};

class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  platform::Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == data_->size()) return platform::Fail(platform::ErrEOF);
    size_t n = std::min(buf.size(), data_->size() - pos_);
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  platform::Status Close() override { return platform::Ok(); }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

}  // namespace

std::vector<std::byte> AntivirusTestFile() {
  std::vector<std::byte> out(kStored.size());
  for (size_t i = 0; i < kStored.size(); ++i)
    out[i] = static_cast<std::byte>(kStored[i] ^ kKey[i % kKey.size()] ^
                                    static_cast<uint8_t>(i * 29 + 7));
  return out;
}

Request BytesRequest(std::string name, std::string_view data) {
  auto copy = std::make_shared<const std::string>(data);
  Request r;
  r.Name = std::move(name);
  r.Size = static_cast<int64_t>(copy->size());
  r.Open = [copy](const platform::Ctx&) -> platform::Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(new BytesReader(copy));
  };
  return r;
}

Request BytesRequest(std::string name, std::span<const std::byte> data) {
  return BytesRequest(std::move(name),
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace kitbag::icapcli
