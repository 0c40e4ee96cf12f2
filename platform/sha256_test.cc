#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvern {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

// Known answers from FIPS 180-4's examples and NIST's byte-oriented vectors,
// chosen to cover padding that fits in the last block, padding that needs an
// extra block (55, 56 and 64 bytes) and long input.
std::vector<Vector> knownAnswers() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256Test, MatchesKnownAnswers) {
  for (const Vector& v : knownAnswers())
    EXPECT_EQ(hexDigest(Sha256::of(v.input)), v.digest) << "input length " << v.input.size();
}

TEST(Sha256Test, PiecewiseUpdatesGiveTheSameDigestAsOneUpdate) {
  std::string input;
  for (int i = 0; i < 300; ++i) input += char(i * 7);
  Sha256::Digest whole = Sha256::of(input);
  for (size_t piece : {1, 3, 63, 64, 65, 200}) {
    Sha256 hash;
    for (size_t at = 0; at < input.size(); at += piece)
      hash.update(input.data() + at, std::min(piece, input.size() - at));
    EXPECT_EQ(hash.finish(), whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace tolvern
