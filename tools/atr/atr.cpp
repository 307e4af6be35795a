/*
 * Turns the bytes a smart card sends after a reset into readable fields and gathers what is wrong
 * with their count, first byte and check byte. Parse walks TS, T0 and the chain of interface
 * bytes, where a TD byte tells both which bytes come next and which protocol they belong to; the
 * rest is split into historical bytes, check byte and surplus. The helpers before it put bytes
 * into words and keep no state, so Parse has to pass them the group and protocol. Malformed input
 * is reported in the result: as a problem, or as a note if it lies inside the historical bytes.
 */
#include "atr.h"

#include <algorithm>
#include <cstdio>

namespace zelvar::atr {
namespace {

// Fi and the highest clock frequency f max (MHz) by the high nibble of TA1;
// Fi 0 marks a reserved value.
struct ClockRate {
  int fi;
  // A double because one entry is 7.5 MHz.
  double fmax;
};
// Indexed directly by a nibble, so it needs exactly 16 entries, reserved ones included: nibble 9
// gives Fi 512 and 5 MHz.
constexpr ClockRate kClockRates[16] = {{372, 4},  {372, 5},    {558, 6},   {744, 8},
                                       {1116, 12}, {1488, 16}, {1860, 20}, {0, 0},
                                       {0, 0},     {512, 5},   {768, 7.5}, {1024, 10},
                                       {1536, 15}, {2048, 20}, {0, 0},     {0, 0}};
// Di by the low nibble of TA1; 0 marks a reserved value.
constexpr int kBitRates[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// "%g" drops trailing zeros and keeps six significant digits: 5 prints as "5", 7.5 as "7.5" and
// 1024/12 as "85.3333".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Writes bytes[from, to) as hex pairs with single spaces. `to` is cut back to the size, which is
// how the default npos comes to mean "to the end"; a `from` at or past `to` gives an empty string.
std::string HexBytes(const Bytes& bytes, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string text;
  if (to > bytes.size()) to = bytes.size();
  for (std::size_t i = from; i < to; ++i) {
    if (!text.empty()) text += ' ';
    text += HexByte(bytes[i]);
  }
  return text;
}

// "TA2 TB2 TD2 follow" for the bytes that an indicator nibble announces; "" for none.
std::string Announced(unsigned indicator, int group) {
  std::string text;
  const char* names[] = {"TA", "TB", "TC", "TD"};
  int count = 0;
  // Bit 0 stands for TA and bit 3 for TD, which is also the order in which the bytes are sent.
  // Indicator 8 with group 1 gives "TD1 follows"; indicator 3 with group 3 gives "TA3 TB3 follow".
  for (unsigned bit = 0; bit < 4; ++bit) {
    if ((indicator & (1u << bit)) == 0) continue;
    if (!text.empty()) text += ' ';
    text += names[bit] + std::to_string(group);
    ++count;
  }
  if (count == 0) return text;
  return text + (count == 1 ? " follows" : " follow");
}

// Splits TA1 into its Fi and Di nibbles. For 95, nibble 9 gives Fi=512 and 5 MHz, nibble 5 gives
// Di=16, and the quotient is 32 clock cycles an etu.
std::string ClockAndBitRate(std::uint8_t value) {
  const ClockRate& rate = kClockRates[value >> 4];
  const int di = kBitRates[value & 0x0F];
  std::string text = rate.fi == 0 ? "Fi reserved (" + HexByte(value >> 4) + ")"
                                  : "Fi=" + std::to_string(rate.fi);
  text += di == 0 ? ", Di reserved (" + HexByte(value & 0x0F) + ")" : ", Di=" + std::to_string(di);
  if (rate.fi != 0) text += ", f max " + Number(rate.fmax) + " MHz";
  // Both factors must be known: a reserved Di is stored as 0 and would be a division by zero, and
  // a reserved Fi would give a meaningless 0.
  if (rate.fi != 0 && di != 0) {
    text += ": " + Number(static_cast<double>(rate.fi) / di) + " clock cycles an etu";
  }
  return text;
}

std::string GuardTime(std::uint8_t value) {
  // FF is a special code and not a count, so it has to be caught before the value is printed as a
  // number of etu.
  if (value == 0xFF) {
    return "extra guard time 255: the least time between two characters (12 etu under T=0, "
           "11 under T=1)";
  }
  return "extra guard time " + std::to_string(value) + " etu";
}

// The top two bits choose the clock stop text, so the index stays within 0..3; the low three bits
// are a set of voltage classes. 43 gives "clock stop in state L; class A (5 V), B (3 V)".
std::string ClockStopAndClasses(std::uint8_t value) {
  static const char* kClockStop[] = {"clock stop not supported", "clock stop in state L",
                                     "clock stop in state H", "clock stop in either state"};
  std::string text = kClockStop[value >> 6];
  std::string classes;
  static const char* kClasses[] = {"A (5 V)", "B (3 V)", "C (1.8 V)"};
  for (unsigned bit = 0; bit < 3; ++bit) {
    if ((value & (1u << bit)) == 0) continue;
    classes += classes.empty() ? "" : ", ";
    classes += kClasses[bit];
  }
  text += classes.empty() ? "; no class indicated" : "; class " + classes;
  return text;
}

// What one interface byte says. `letter` 0..2 for TA, TB, TC; `protocol` is
// the protocol of the TD before its group (-1 for group 1); `first` whether
// it is the first group for that protocol.
std::string InterfaceMeaning(unsigned letter, int group, int protocol, int firstProtocol,
                             bool first, std::uint8_t value) {
  // The position decides the meaning in groups 1 and 2, whatever the protocol, so these are
  // settled before `protocol` is looked at. TD bytes do not come here: Parse words them itself,
  // since they steer its loop.
  if (group == 1) {
    if (letter == 0) return ClockAndBitRate(value);
    if (letter == 1) {
      return value == 0 ? "no programming voltage (VPP not connected)"
                        : "programming voltage PI1=" + std::to_string(value & 0x1F) +
                              ", II=" + std::to_string((value >> 5) & 3) + " (no longer used)";
    }
    return GuardTime(value);
  }
  if (group == 2) {
    if (letter == 0) {
      return "specific mode, T=" + std::to_string(value & 0x0F) + "; " +
             ((value & 0x80) != 0 ? "cannot change to the negotiable mode"
                                  : "can change to the negotiable mode") +
             "; " +
             ((value & 0x10) != 0 ? "implicit parameters (not those of TA1)"
                                  : "the parameters TA1 gives");
    }
    if (letter == 1) return "PI2=" + std::to_string(value) + ": programming voltage (no longer used)";
    // TC2 belongs to T=0, so the test is on the protocol that TD1 named. Group 2 exists only
    // because TD1 was read, so firstProtocol is set by now.
    if (firstProtocol != 0) return "defined for T=0 only";
    if (value == 0) return "WI=0 (reserved)";
    return "WI=" + std::to_string(value) + ": work waiting time 960 x " + std::to_string(value) +
           " x Fi/f";
  }
  const std::string forProtocol = "for T=" + std::to_string(protocol);
  // Only the first group for T=1 carries these three meanings; a later group for T=1 falls through
  // to the general text at the end.
  if (protocol == 1 && first) {
    if (letter == 0) {
      if (value == 0 || value == 0xFF) return "IFSC " + std::to_string(value) + " (reserved)";
      return "IFSC " + std::to_string(value) + " bytes: the card's information field size";
    }
    if (letter == 1) {
      // The high nibble is BWI and the low one CWI: 45 gives BWI=4 and CWI=5, so a block waiting
      // time of 11 etu + 16 x 960 x 372/f and a character waiting time of 11 + 32 = 43 etu.
      const unsigned bwi = value >> 4;
      const unsigned cwi = value & 0x0F;
      return "BWI=" + std::to_string(bwi) + (bwi > 9 ? " (reserved)" : "") +
             ", CWI=" + std::to_string(cwi) + ": block waiting time 11 etu + 2^" +
             std::to_string(bwi) + " x 960 x 372/f, character waiting time 11 + 2^" +
             std::to_string(cwi) + " etu";
    }
    return std::string("error detection code ") + ((value & 1) != 0 ? "CRC" : "LRC");
  }
  if (protocol == 15 && first) {
    if (letter == 0) return ClockStopAndClasses(value);
    if (letter == 1) {
      return value == 0 ? "SPU (contact C6) not used"
                        : std::string("SPU (contact C6) used, ") +
                              ((value & 0x80) != 0 ? "proprietary" : "standard") + " use";
    }
    return "reserved " + forProtocol;
  }
  return "a parameter " + forProtocol;
}

// Gives the bytes as quoted text, or an empty string as soon as one of them is outside printable
// ASCII (20 to 7E), so binary data gets no half-readable meaning.
std::string Printable(const Bytes& data) {
  if (data.empty()) return std::string();
  std::string text;
  for (std::uint8_t c : data) {
    if (c < 0x20 || c > 0x7E) return std::string();
    text += static_cast<char>(c);
  }
  return "\"" + text + "\"";
}

// The tests run from single values to ranges; what reaches the last branch is 02 and 08 to 0B.
std::string LifeCycle(std::uint8_t value) {
  std::string state;
  if (value == 0x00) {
    state = "no information given";
  } else if (value == 0x01) {
    state = "creation state";
  } else if (value == 0x03) {
    state = "initialisation state";
  } else if (value == 0x05 || value == 0x07) {
    state = "operational state, activated";
  } else if (value == 0x04 || value == 0x06) {
    state = "operational state, deactivated";
  } else if (value >= 0x0C && value <= 0x0F) {
    state = "termination state";
  } else if (value >= 0x10) {
    state = "proprietary";
  } else {
    state = "reserved";
  }
  return "life cycle status " + HexByte(value) + " (" + state + ")";
}

// The length decides the layout: one byte is the life cycle status, two are the status word, three
// are the life cycle status followed by the status word. Other lengths, 0 included, are reported
// as such.
std::string StatusIndicator(const Bytes& data) {
  // Built before the length is examined, so the size test here is what keeps `size() - 2` from
  // wrapping round for empty or one-byte data.
  const std::string sw = data.size() >= 2 ? "status word " + HexBytes(data, data.size() - 2) +
                                                (data[data.size() - 2] == 0x90 &&
                                                         data.back() == 0x00
                                                     ? " (normal processing)"
                                                     : "")
                                          : std::string();
  if (data.size() == 1) return LifeCycle(data[0]);
  if (data.size() == 2) return sw;
  if (data.size() == 3) return LifeCycle(data[0]) + ", " + sw;
  return "a status indicator of " + std::to_string(data.size()) + " bytes (it has 1 to 3)";
}

std::string CardServiceData(std::uint8_t value) {
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if ((value & 0xC0) != 0) {
    std::string selection = "application selection by ";
    if ((value & 0x80) != 0) selection += "full DF name";
    if ((value & 0xC0) == 0xC0) selection += " and by ";
    if ((value & 0x40) != 0) selection += "partial DF name";
    add(selection);
  }
  if ((value & 0x30) != 0) {
    std::string where = "data objects in ";
    where += (value & 0x20) != 0 ? "EF.DIR" : "";
    where += (value & 0x30) == 0x30 ? " and " : "";
    where += (value & 0x10) != 0 ? "EF.ATR" : "";
    add(where);
    // Bits 3 to 1 say how the data objects are read, which matters only if EF.DIR or EF.ATR was
    // announced. For 31 both files are named, the access value is 0 (READ RECORD) and bit 0 adds
    // "no MF".
    const unsigned access = (value >> 1) & 7;
    add(access == 4   ? "read by READ BINARY"
        : access == 0 ? "read by READ RECORD"
        : access == 2 ? "read by GET DATA"
                      : "access reserved");
  }
  add((value & 1) != 0 ? "no MF" : "the card has an MF");
  return text;
}

// Accepts one to three bytes and describes those that are there; bytes after the third are not
// looked at, and empty data gives an empty meaning.
std::string CardCapabilities(const Bytes& data) {
  if (data.empty()) return std::string();
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  // The index is the bit number in the first byte. The loop below runs from bit 7 down, so the
  // text lists these from the last entry to the first.
  static const char* kSelection[] = {"by record identifier", "by record number",
                                     "short EF identifier", "implicit DF selection",
                                     "DF selection by file identifier", "by path",
                                     "by partial DF name", "by full DF name"};
  std::string selection;
  for (int bit = 7; bit >= 0; --bit) {
    if ((data[0] & (1u << bit)) == 0) continue;
    selection += (selection.empty() ? "" : ", ");
    selection += kSelection[bit];
  }
  add("selection: " + (selection.empty() ? std::string("none indicated") : selection));
  if (data.size() >= 2) add("data coding byte " + HexByte(data[1]));
  if (data.size() >= 3) {
    const std::uint8_t third = data[2];
    if ((third & 0x80) != 0) add("command chaining");
    if ((third & 0x40) != 0) add("extended Lc and Le");
    // Bits 4 and 3 tell how channel numbers are assigned; with both clear there are no logical
    // channels and the low three bits are ignored. Otherwise those bits hold the count less one:
    // 13 gives 3 + 1 = 4 channels, and 7 stands for "8 or more".
    if ((third & 0x18) == 0) {
      add("no logical channel");
    } else {
      const unsigned count = (third & 7u) + 1;
      add("logical channels: " + (count == 8 ? std::string("8 or more") : std::to_string(count)));
    }
  }
  return text;
}

// The contactless form of PC/SC readers: after 80, the application
// identifier presence indicator 4F, its length and RID (A0 00 00 03 06),
// standard byte, card name (two bytes) and reserved bytes.
std::string PcscIdentifier(const Bytes& data) {
  static const Bytes kPcscRid = {0xA0, 0x00, 0x00, 0x03, 0x06};
  // Eight bytes are the least that hold the RID (0 to 4), the standard (5) and the card name (6
  // and 7). The size test must come first, because std::equal reads five bytes of `data`
  // unchecked.
  if (data.size() < 8 || !std::equal(kPcscRid.begin(), kPcscRid.end(), data.begin())) {
    return "application identifier " + HexBytes(data);
  }
  const std::uint8_t standard = data[5];
  std::string name;
  switch (standard) {
    case 0x00: name = "no information"; break;
    case 0x01: name = "ISO 14443 A, part 1"; break;
    case 0x02: name = "ISO 14443 A, part 2"; break;
    case 0x03: name = "ISO 14443 A, part 3"; break;
    case 0x05: name = "ISO 14443 B, part 1"; break;
    case 0x06: name = "ISO 14443 B, part 2"; break;
    case 0x07: name = "ISO 14443 B, part 3"; break;
    case 0x09: name = "ISO 15693, part 1"; break;
    case 0x0A: name = "ISO 15693, part 2"; break;
    case 0x0B: name = "ISO 15693, part 3"; break;
    case 0x0C: name = "ISO 15693, part 4"; break;
    case 0x0D: name = "contact card, ISO 7816-10 I2C"; break;
    case 0x0E: name = "contact card, ISO 7816-10 extended I2C"; break;
    case 0x0F: name = "contact card, ISO 7816-10 2WBP"; break;
    case 0x10: name = "contact card, ISO 7816-10 3WBP"; break;
    case 0x11: name = "JIS X 6319-4"; break;
    case 0x40: name = "low-frequency contactless card"; break;
    default: name = "reserved"; break;
  }
  return "PC/SC storage card: RID A0 00 00 03 06, standard " + HexByte(standard) + " (" + name +
         "), card name " + HexBytes(data, 6, 8);
}

// Takes the one-digit tags of compact-TLV headers and also the two-digit 4F, which ReadHistorical
// handles apart from them.
const char* TagName(unsigned tag) {
  switch (tag) {
    case 0x1: return "country code";
    case 0x2: return "issuer identification number";
    case 0x3: return "card service data";
    case 0x4: return "initial access data";
    case 0x5: return "card issuer's data";
    case 0x6: return "pre-issuing data";
    case 0x7: return "card capabilities";
    case 0x8: return "status indicator";
    case 0xF: return "application identifier";
    case 0x4F: return "application identifier presence indicator";
    default: return "reserved tag";
  }
}

// Reads compact-TLV objects from bytes[from, to).
void CompactObjects(const Bytes& bytes, std::size_t from, std::size_t to, Historical& out) {
  std::size_t i = from;
  while (i < to) {
    // One header byte holds the tag in its high nibble and the length in its low one: 73 is tag 7
    // with three data bytes, so the next header is four bytes on.
    const unsigned tag = bytes[i] >> 4;
    const std::size_t length = bytes[i] & 0x0Fu;
    // Checked before any data is copied. Once a length is wrong the next header cannot be found,
    // so reading stops here; the objects already read are kept and the fault goes into the notes.
    if (i + 1 + length > to) {
      out.notes.push_back("the object " + HexByte(bytes[i]) + " (tag " + HexByte(tag).substr(1) +
                          ", " + std::to_string(length) + " bytes) runs past the end of the " +
                          "historical bytes");
      return;
    }
    HistoricalObject object;
    object.tag = tag;
    object.name = TagName(tag);
    object.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       bytes.begin() + static_cast<std::ptrdiff_t>(i + 1 + length));
    if (tag == 0x3 && !object.data.empty()) object.meaning = CardServiceData(object.data[0]);
    if (tag == 0x7) object.meaning = CardCapabilities(object.data);
    if (tag == 0x8) {
      object.meaning = StatusIndicator(object.data);
      // If there are several status objects, the last one sets the status, while each stays in the
      // list of objects.
      out.status = object.meaning;
    }
    if (tag == 0x5 || tag == 0x6) object.meaning = Printable(object.data);
    out.objects.push_back(std::move(object));
    i += 1 + length;
  }
}

// The first byte is the category and decides how the others are read. An unknown category still
// keeps the raw bytes and gets a description, but no objects.
Historical ReadHistorical(const Bytes& bytes) {
  Historical out;
  out.bytes = bytes;
  if (bytes.empty()) return out;
  const std::uint8_t category = bytes[0];
  const std::string head = HexByte(category) + ": ";
  if (category == 0x00) {
    out.category = head + "compact-TLV objects, then a status indicator (the last three bytes)";
    // Category byte and status indicator take four bytes together. With fewer, `size() - 3` would
    // wrap round or the category byte would be taken for part of the status, so what follows the
    // category is read as plain objects.
    if (bytes.size() < 4) {
      out.notes.push_back("the status indicator of three bytes is missing");
      CompactObjects(bytes, 1, bytes.size(), out);
      return out;
    }
    CompactObjects(bytes, 1, bytes.size() - 3, out);
    out.status = StatusIndicator(Bytes(bytes.end() - 3, bytes.end()));
  } else if (category == 0x80) {
    out.category = head + "compact-TLV objects (a status indicator among them, if any)";
    std::size_t from = 1;
    // Read as compact-TLV, 4F would be tag 4 with 15 data bytes. With the category byte that makes
    // 17, more than the 15 historical bytes T0 can count, so this reading takes nothing from a
    // valid object. If the length byte does not fit, CompactObjects gets the 4F and notes the
    // overrun.
    if (bytes.size() >= 3 && bytes[1] == 0x4F && 3u + bytes[2] <= bytes.size()) {
      HistoricalObject object;
      object.tag = 0x4F;
      object.name = TagName(0x4F);
      object.data.assign(bytes.begin() + 3, bytes.begin() + 3 + bytes[2]);
      object.meaning = PcscIdentifier(object.data);
      out.objects.push_back(std::move(object));
      // Skips category, 4F and length byte as well as the data: with length 0C reading goes on at
      // 3 + 12 = 15.
      from = 3u + bytes[2];
    }
    CompactObjects(bytes, from, bytes.size(), out);
  } else if (category == 0x10) {
    out.category = head + "a DIR data reference follows";
    if (bytes.size() >= 2) {
      HistoricalObject object;
      object.name = "DIR data reference";
      object.data.assign(bytes.begin() + 1, bytes.end());
      out.objects.push_back(std::move(object));
    }
  } else if (category >= 0x81 && category <= 0x8F) {
    out.category = head + "reserved";
  } else {
    out.category = head + "a proprietary format";
  }
  return out;
}

}  // namespace

// Uses only the low eight bits, and gives two capital digits even for a lone nibble: 7 becomes
// "07".
std::string HexByte(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string{kDigits[(value >> 4) & 0xFu], kDigits[value & 0xFu]};
}

// The steps depend on each other: the interface bytes must be walked first, because the place of
// the historical bytes and the need for a check byte are known only after the last TD. An answer
// without TS or T0 returns early, with just that one problem and no protocols.
Answer Parse(const Bytes& atr) {
  Answer answer;
  answer.bytes = atr;
  if (atr.empty()) {
    answer.problems.push_back("the answer to reset is empty");
    return answer;
  }
  // An odd TS does not stop the reading; it is reported near the end. The bytes after it are taken
  // as they stand under either convention.
  const std::uint8_t ts = atr[0];
  answer.fields.push_back({"TS", 0, ts,
                           ts == 0x3B   ? "direct convention"
                           : ts == 0x3F ? "inverse convention"
                                        : "neither 3B (direct convention) nor 3F (inverse)"});
  if (atr.size() < 2) {
    answer.problems.push_back("the answer to reset has no T0 byte");
    return answer;
  }
  // Four bits, so at most 15 historical bytes.
  const std::size_t historicalCount = atr[1] & 0x0Fu;
  {
    const std::string follow = Announced(atr[1] >> 4, 1);
    answer.fields.push_back({"T0", 1, atr[1],
                             (follow.empty() ? std::string("no interface bytes") : follow) +
                                 "; " + std::to_string(historicalCount) + " historical byte" +
                                 (historicalCount == 1 ? "" : "s")});
  }

  // The interface bytes, group by group; `at` runs on past the end when a
  // group announces bytes that are missing, so that the length the format
  // calls for can be told.
  std::size_t at = 2;
  unsigned indicator = atr[1] >> 4;
  int group = 1;
  int protocol = -1;       // the protocol of the TD before this group
  int firstProtocol = -1;  // TD1's
  // For each protocol, the number of groups from group 3 on; a protocol number is a nibble, so 16
  // entries are enough.
  std::vector<int> groupsOf(16, 0);
  bool truncated = false;
  for (;;) {
    // The count was raised by the TD that led to this group, so 1 means this is the first. In 3B
    // 80 81 31 FE 45, TD2=31 raises T=1 to 1, and FE in group 3 is read as IFSC 254.
    const bool first = protocol >= 0 && groupsOf[static_cast<std::size_t>(protocol)] == 1;
    for (unsigned bit = 0; bit < 4; ++bit) {
      if ((indicator & (1u << bit)) == 0) continue;
      if (at >= atr.size()) {
        truncated = true;
        ++at;
        continue;
      }
      const std::uint8_t value = atr[at];
      std::string name = std::string("T") + "ABCD"[bit] + std::to_string(group);
      std::string meaning;
      if (bit == 3) {
        const int named = value & 0x0F;
        const std::string follow = Announced(value >> 4, group + 1);
        meaning = "T=" + std::to_string(named) + (named == 15 ? " (global interface bytes)" : "") +
                  "; " + (follow.empty() ? std::string("no more interface bytes") : follow);
      } else {
        meaning = InterfaceMeaning(bit, group, protocol, firstProtocol, first, value);
      }
      answer.fields.push_back({name, at, value, meaning});
      ++at;
    }
    // A cut-off group must end the loop: its TD may be absent, and `at - 1` could then lie past
    // the end of `atr`.
    if (truncated || (indicator & 8u) == 0) break;
    // TD is the last byte of its group, so it is the one just passed. Each further round uses up
    // one such byte, which bounds the loop by the length of the answer.
    const std::uint8_t td = atr[at - 1];
    const int named = td & 0x0F;
    if (firstProtocol < 0) firstProtocol = named;
    // T=15 marks global interface bytes and is not a protocol to offer. The others are listed once
    // each, in the order they first appear.
    if (named != 15) {
      bool known = false;
      for (int p : answer.protocols) known = known || p == named;
      if (!known) answer.protocols.push_back(named);
    }
    // T=15 counts here too: a check byte is left out only when T=0 is all that the TD bytes name,
    // or when there is no TD.
    if (named != 0) answer.tckRequired = true;
    // Groups 1 and 2 mean the same whatever the protocol: the protocol's
    // own bytes start with group 3.
    if (group >= 2) ++groupsOf[static_cast<std::size_t>(named)];
    protocol = named;
    indicator = td >> 4;
    ++group;
  }
  // Without TD1 the card offers T=0 by default.
  if (answer.protocols.empty()) answer.protocols.push_back(0);

  // For 3B 8F 80 01 the walk ends at 4; with 15 historical bytes and TCK that makes 20.
  const std::size_t expected = at + historicalCount + (answer.tckRequired ? 1 : 0);
  const std::size_t historicalEnd = std::min(atr.size(), at + historicalCount);
  // After a cut-off group `at` is past the end, and the iterators below would be invalid; the
  // historical part is then left at its defaults.
  if (at < atr.size()) {
    answer.historical = ReadHistorical(Bytes(atr.begin() + static_cast<std::ptrdiff_t>(at),
                                             atr.begin() + static_cast<std::ptrdiff_t>(historicalEnd)));
  }
  if (answer.tckRequired && atr.size() >= expected) {
    answer.tckPresent = true;
    std::uint8_t sum = 0;
    // Covers T0 to the last historical byte, leaving out TS and TCK. For 3B 80 80 01 01 it is 80 ^
    // 80 ^ 01 = 01, which matches the last byte.
    for (std::size_t i = 1; i + 1 < expected; ++i) sum = static_cast<std::uint8_t>(sum ^ atr[i]);
    answer.tckExpected = sum;
    const std::uint8_t tck = atr[expected - 1];
    answer.tckValid = tck == sum;
    answer.fields.push_back({"TCK", expected - 1, tck,
                             answer.tckValid ? "right: the XOR of T0 to TCK is 00"
                                             : "wrong: the XOR of T0 to the last historical byte is " +
                                                   HexByte(sum)});
  }
  // Does nothing for an answer that is short or of the right length.
  for (std::size_t i = std::max(expected, historicalEnd); i < atr.size(); ++i) {
    answer.fields.push_back({"extra", i, atr[i],
                             answer.tckRequired
                                 ? "a byte after the check byte"
                                 : "a byte after the historical bytes (only T=0 is offered: no "
                                   "check byte)"});
  }

  const std::string size = "the answer to reset has " + std::to_string(atr.size()) +
                           " bytes, but its T0 and TD bytes call for " + std::to_string(expected);
  if (atr.size() < expected) {
    answer.problems.push_back(size + (answer.tckRequired ? " (with the check byte TCK)" : ""));
  } else if (atr.size() > expected) {
    answer.problems.push_back(
        size + (answer.tckRequired ? "" : " (it indicates only T=0, so it has no check byte TCK)"));
  }
  // tckPresent implies that the answer has at least `expected` bytes, so the index below is in
  // range.
  if (answer.tckPresent && !answer.tckValid) {
    answer.problems.push_back("the check byte TCK of the answer to reset is " +
                              HexByte(atr[expected - 1]) +
                              ", but the XOR of T0 to the last historical byte is " +
                              HexByte(answer.tckExpected));
  }
  if (ts != 0x3B && ts != 0x3F) {
    answer.problems.push_back("TS is " + HexByte(ts) +
                              ", neither 3B (direct convention) nor 3F (inverse convention)");
  }
  if (atr.size() > kMaxLength) {
    answer.problems.push_back("the answer to reset has " + std::to_string(atr.size()) +
                              " bytes; it has at most " + std::to_string(kMaxLength));
  }
  // 3B 8n 80 01 ...: no interface byte but TD1 (T=0) and TD2 (T=1), as a
  // PC/SC reader builds the answer of a contactless card from its ATS or
  // ATQB (and from the card's type for a storage card).
  answer.contactless = atr.size() >= 4 && (atr[1] & 0xF0) == 0x80 && atr[2] == 0x80 &&
                       atr[3] == 0x01;
  return answer;
}

// Gives an empty string if there is no problem, otherwise the first one in the order Parse adds
// them: length against T0 and TD, then TCK, TS and the greatest length. Notes on the historical
// bytes do not count as problems.
std::string Check(const Bytes& atr) {
  const Answer answer = Parse(atr);
  return answer.problems.empty() ? std::string() : answer.problems.front();
}

}  // namespace zelvar::atr
