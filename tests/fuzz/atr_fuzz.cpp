// The reader of answers to reset on any bytes a card may send: it reads no
// byte outside the answer, names each byte at most once and at its offset,
// calls an answer well formed only when its length is what T0 and the TDs
// announce, and its check agrees with the problems it lists.
#include <algorithm>
#include <string>
#include <vector>

#include "atr.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zelvar::atr::Bytes bytes(data, data + std::min<std::size_t>(size, 64));
  const zelvar::atr::Answer answer = zelvar::atr::Parse(bytes);
  std::vector<bool> named(bytes.size(), false);
  for (const zelvar::atr::Field& field : answer.fields) {
    FUZZ_REQUIRE(field.offset < bytes.size(), static_cast<long long>(field.offset));
    FUZZ_REQUIRE(!named[field.offset], static_cast<long long>(field.offset));
    FUZZ_REQUIRE(field.value == bytes[field.offset], field.value);
    named[field.offset] = true;
  }
  const std::string problem = zelvar::atr::Check(bytes);
  FUZZ_REQUIRE(problem.empty() == answer.problems.empty(), static_cast<long long>(answer.problems.size()));
  if (answer.problems.empty()) {
    // Well formed: every byte is a field or a historical byte, none is left.
    std::size_t historical = 0;
    for (bool is : named) historical += is ? 0 : 1;
    FUZZ_REQUIRE(historical == answer.historical.bytes.size(), static_cast<long long>(historical));
    FUZZ_REQUIRE(historical == (bytes[1] & 0x0Fu), static_cast<long long>(historical));
    FUZZ_REQUIRE(answer.tckRequired == answer.tckValid, answer.tckValid);
    FUZZ_REQUIRE(bytes.size() <= zelvar::atr::kMaxLength, static_cast<long long>(bytes.size()));
  }
  for (const zelvar::atr::HistoricalObject& object : answer.historical.objects) {
    FUZZ_REQUIRE(object.data.size() <= answer.historical.bytes.size(),
                 static_cast<long long>(object.data.size()));
  }
  return 0;
}
