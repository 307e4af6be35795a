// DesEncrypt and DesDecrypt, called through the exports: the NIST SP 800-17
// known-answer tables, textbook vectors, OpenSSL as an independent oracle on
// random keys and blocks, and the buffer rules (aliasing, untouched inputs,
// null pointers).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_data.h"
#include "zelvar_reader.h"

#ifdef ZELVAR_TEST_HAVE_OPENSSL
#include <openssl/des.h>
#endif

namespace {

using Block = std::array<std::uint8_t, 8>;

Block FromHex(const std::string& hex) {
  Block b{};
  if (hex.size() != 16) {
    ADD_FAILURE() << "not 16 hex digits: " << hex;
    return b;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return b;
}

std::string ToHex(const Block& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

Block Encrypt(const Block& key, const Block& input) {
  Block out{};
  DesEncrypt(out.data(), input.data(), key.data());
  return out;
}

Block Decrypt(const Block& key, const Block& input) {
  Block out{};
  DesDecrypt(out.data(), input.data(), key.data());
  return out;
}

Block RandomBlock(std::mt19937_64& rng) {
  const std::uint64_t v = rng();
  Block b{};
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// ---- SP 800-17 known-answer tables ------------------------------------------------

struct KnownAnswer {
  Block key;
  Block plain;
  Block cipher;
  int line;
};

// The tables of the data file by name ("B.1", "IP", ...).
const std::map<std::string, std::vector<KnownAnswer>>& Sp80017() {
  static const std::map<std::string, std::vector<KnownAnswer>> tables = [] {
    std::map<std::string, std::vector<KnownAnswer>> t;
    const std::string path = zelvar::test::DataPath("des_sp800_17.txt");
    std::ifstream in(path);
    if (!in) ADD_FAILURE() << "cannot open " << path;
    std::string text;
    std::string table;
    int line = 0;
    while (std::getline(in, text)) {
      ++line;
      if (text.rfind("# [", 0) == 0) {
        table = text.substr(3, text.find(']') - 3);
        continue;
      }
      if (text.empty() || text[0] == '#') continue;
      std::istringstream fields(text);
      std::string key, plain, cipher;
      fields >> key >> plain >> cipher;
      if (table.empty() || cipher.empty()) {
        ADD_FAILURE() << path << ":" << line << ": malformed line";
        continue;
      }
      t[table].push_back({FromHex(key), FromHex(plain), FromHex(cipher), line});
    }
    return t;
  }();
  return tables;
}

// Guards the table tests below against a short or missing data file.
TEST(DesKnownAnswer, DataFileHoldsEveryTableInFull) {
  const std::map<std::string, std::size_t> sizes = {{"B.1", 64}, {"IP", 64}, {"B.2", 56},
                                                    {"B.3", 32}, {"B.4", 19}, {"A", 1}};
  std::map<std::string, std::size_t> found;
  for (const auto& [name, rows] : Sp80017()) found[name] = rows.size();
  EXPECT_EQ(found, sizes);
}

class DesTable : public ::testing::TestWithParam<const char*> {};

// B.1 and IP use the weak key 01...01, for which encryption and decryption
// coincide; B.2, B.3 and B.4 are the ones that catch round keys taken in the
// wrong order.
TEST_P(DesTable, EncryptsAndDecryptsEveryLine) {
  const auto it = Sp80017().find(GetParam());
  ASSERT_NE(it, Sp80017().end());
  for (const KnownAnswer& row : it->second) {
    SCOPED_TRACE("data line " + std::to_string(row.line));
    EXPECT_EQ(ToHex(Encrypt(row.key, row.plain)), ToHex(row.cipher));
    EXPECT_EQ(ToHex(Decrypt(row.key, row.cipher)), ToHex(row.plain));
  }
}

INSTANTIATE_TEST_SUITE_P(Sp80017, DesTable, ::testing::Values("B.1", "IP", "B.2", "B.3", "B.4", "A"),
                         [](const ::testing::TestParamInfo<const char*>& table) {
                           std::string name;
                           for (const char* c = table.param; *c != '\0'; ++c) {
                             if (*c != '.') name += *c;
                           }
                           return name;
                         });

// ---- Textbook vectors ----------------------------------------------------------------------

TEST(DesTextbook, ClassicVectorsBothWays) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},  // the worked example of the textbooks
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
      {"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},  // "he time "
      {"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},  // "for all "
      {"0123456789ABCDEF", "0123456789ABCDE7", "C95744256A5ED31D"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key + ", plaintext " + c.plain);
    EXPECT_EQ(ToHex(Encrypt(FromHex(c.key), FromHex(c.plain))), c.cipher);
    EXPECT_EQ(ToHex(Decrypt(FromHex(c.key), FromHex(c.cipher))), c.plain);
  }
}

// Rivest's iterated test: x(i+1) is x(i) encrypted (i even) or decrypted
// (i odd) under the key x(i), in place; sixteen steps from 9474B8E8C73BCA7D
// end at 1B1A2DDB4C642438. Every step uses the output-is-key-is-input case.
// Carried on to a million steps it runs both directions on a million keys and
// blocks, each made by the step before, so a fault anywhere in the cipher
// changes the end; the value after a million steps was computed with
// OpenSSL's DES. This is the random-vector check of builds without OpenSSL
// (the Windows DLLs).
TEST(DesTextbook, RivestIteratedTestToAMillionSteps) {
  struct Checkpoint {
    int steps;
    const char* value;
  };
  const Checkpoint checkpoints[] = {{16, "1B1A2DDB4C642438"}, {1000000, "4BC3E72E3B267B3F"}};
  Block x = FromHex("9474B8E8C73BCA7D");
  int step = 0;
  for (const Checkpoint& c : checkpoints) {
    for (; step < c.steps; ++step) {
      if (step % 2 == 0) {
        DesEncrypt(x.data(), x.data(), x.data());
      } else {
        DesDecrypt(x.data(), x.data(), x.data());
      }
    }
    EXPECT_EQ(ToHex(x), c.value) << "after " << c.steps << " steps";
  }
}

// ---- Random keys and blocks ---------------------------------------------------------------

#ifdef ZELVAR_TEST_HAVE_OPENSSL
Block OpenSsl(Block key, Block input, int direction) {
  // OpenSSL's const_DES_cblock is not const; it reads these copies only.
  DES_key_schedule schedule;
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key.data()), &schedule);
  Block out{};
  DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(input.data()), reinterpret_cast<DES_cblock*>(out.data()),
                  &schedule, direction);
  return out;
}

TEST(DesOracle, AgreesWithOpenSslOnRandomKeysAndBlocks) {
  std::mt19937_64 rng(0x0DE5u);
  int mismatches = 0;
  for (int i = 0; i < 20000 && mismatches < 5; ++i) {
    const Block key = RandomBlock(rng);
    const Block block = RandomBlock(rng);
    const Block encrypted = Encrypt(key, block);
    const Block decrypted = Decrypt(key, block);
    const Block wantEncrypted = OpenSsl(key, block, DES_ENCRYPT);
    const Block wantDecrypted = OpenSsl(key, block, DES_DECRYPT);
    if (encrypted != wantEncrypted || decrypted != wantDecrypted) {
      ++mismatches;
      ADD_FAILURE() << "key " << ToHex(key) << " block " << ToHex(block) << ": encrypt " << ToHex(encrypted)
                    << " (OpenSSL " << ToHex(wantEncrypted) << "), decrypt " << ToHex(decrypted) << " (OpenSSL "
                    << ToHex(wantDecrypted) << ")";
    }
  }
}
#endif

TEST(DesProperties, DecryptUndoesEncryptAndTheReverseInputsUntouched) {
  std::mt19937_64 rng(0xB10Cu);
  for (int i = 0; i < 2000; ++i) {
    const Block key = RandomBlock(rng);
    const Block block = RandomBlock(rng);
    Block keyCopy = key;
    Block blockCopy = block;
    Block out{};
    DesEncrypt(out.data(), blockCopy.data(), keyCopy.data());
    ASSERT_EQ(keyCopy, key);
    ASSERT_EQ(blockCopy, block);
    ASSERT_NE(out, block) << "key " << ToHex(key);
    ASSERT_EQ(Decrypt(key, out), block) << "key " << ToHex(key) << " block " << ToHex(block);

    DesDecrypt(out.data(), blockCopy.data(), keyCopy.data());
    ASSERT_EQ(keyCopy, key);
    ASSERT_EQ(blockCopy, block);
    ASSERT_EQ(Encrypt(key, out), block) << "key " << ToHex(key) << " block " << ToHex(block);
  }
}

// The low bit of every key byte is a parity bit and takes no part: all 256
// settings of the eight parity bits give the same results.
TEST(DesProperties, ParityBitsAreIgnored) {
  std::mt19937_64 rng(0x9A41u);
  for (int k = 0; k < 4; ++k) {
    const Block key = RandomBlock(rng);
    const Block block = RandomBlock(rng);
    const Block encrypted = Encrypt(key, block);
    const Block decrypted = Decrypt(key, block);
    for (unsigned parity = 0; parity < 256; ++parity) {
      Block variant = key;
      for (std::size_t i = 0; i < 8; ++i) {
        variant[i] = static_cast<std::uint8_t>((variant[i] & 0xFEu) | ((parity >> i) & 1u));
      }
      SCOPED_TRACE("key " + ToHex(variant));
      EXPECT_EQ(Encrypt(variant, block), encrypted);
      EXPECT_EQ(Decrypt(variant, block), decrypted);
    }
  }
}

// ---- Buffers ---------------------------------------------------------------------------------

using DesFunction = void(ZR_CALL*)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);

struct Direction {
  const char* name;
  DesFunction call;
};

const Direction kDirections[] = {{"DesEncrypt", &DesEncrypt}, {"DesDecrypt", &DesDecrypt}};

TEST(DesBuffers, OutputMayBeTheInputOrTheKey) {
  const Block key = FromHex("133457799BBCDFF1");
  const Block block = FromHex("0123456789ABCDEF");
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    Block separate{};
    d.call(separate.data(), block.data(), key.data());

    Block inPlace = block;
    d.call(inPlace.data(), inPlace.data(), key.data());
    EXPECT_EQ(ToHex(inPlace), ToHex(separate));

    Block overKey = key;
    d.call(overKey.data(), block.data(), overKey.data());
    EXPECT_EQ(ToHex(overKey), ToHex(separate));
  }
}

TEST(DesBuffers, NullPointerLeavesEverythingAsItWas) {
  const Block key = FromHex("133457799BBCDFF1");
  const Block block = FromHex("0123456789ABCDEF");
  const Block sentinel = FromHex("A5A5A5A5A5A5A5A5");
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    Block out = sentinel;
    d.call(out.data(), nullptr, key.data());
    EXPECT_EQ(out, sentinel) << "null input";
    d.call(out.data(), block.data(), nullptr);
    EXPECT_EQ(out, sentinel) << "null key";
    d.call(out.data(), nullptr, nullptr);
    EXPECT_EQ(out, sentinel) << "null input and key";

    Block keyCopy = key;
    Block blockCopy = block;
    d.call(nullptr, blockCopy.data(), keyCopy.data());
    EXPECT_EQ(keyCopy, key) << "null output";
    EXPECT_EQ(blockCopy, block) << "null output";
  }
}

}  // namespace
