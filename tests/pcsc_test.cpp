// The PC/SC reader on the simulated PC/SC service, through the registry
// operations the exports forward to: which reader a name picks, the exclusive
// connection, presence, counting and listing, the commands with the
// protocol's GET RESPONSE, a card pulled, the service or library missing, and
// that every context, connection and library reference is given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exports/reader_registry.h"
#include "platform/sim/sim_pcsc.h"
#include "platform/sim/sim_platform.h"
#include "support/guarded.h"
#include "support/temp_dir.h"
#include "transports/pcsc/pcsc_reader.h"
#include "transports/soft_card/soft_card_reader.h"
#include "zelvar_reader.h"

namespace zelvar {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kAtr = {0x3B, 0x8C, 0x80, 0x01, 0x5A, 0x45, 0x4C, 0x56};
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
const Bytes kFci = {0x6F, 0x0A, 0x84, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01};
const Bytes kGetResponse = {0x00, 0xC0, 0x00, 0x00, static_cast<std::uint8_t>(kFci.size())};
const char* const kNames[] = {"Alpha Reader 00", "Beta Reader 01", "Gamma 02"};

class PcscTest : public ::testing::Test {
 protected:
  PcscTest() : scoped_(platform_) {
    platform_.AttachPcsc(&service_);
    for (const char* name : kNames) {
      sim::SimPcscReader& reader = service_.AddReader(name);
      reader.InsertCard(kAtr);
      reader.Card().AddCardCommandWithGetResponse(kSelect, kFci, 0x9000);
    }
  }
  void TearDown() override {
    EXPECT_EQ(registry_.Readers().Count(), 0u) << "a reader was left open";
    EXPECT_EQ(service_.OpenConnections(), 0u) << "a connection was left";
    EXPECT_EQ(service_.OpenContexts(), 0u) << "a context was left";
    EXPECT_EQ(service_.LibraryReferences(), 0u) << "the library was left loaded";
  }
  // The reader the last connect reached.
  std::string Connected() const {
    return service_.Connects().empty() ? "" : service_.Connects().back().reader;
  }
  std::int32_t Send(ReaderHandle h, const Bytes& cmd, test::GuardedBuffer& resp,
                    std::uint8_t* len) {
    return registry_.TransmitToCard(h, static_cast<std::uint8_t>(cmd.size()), cmd.data(), len,
                                    resp.Data());
  }

  sim::SimPlatform platform_;
  sim::SimPcscService service_;
  sim::ScopedPlatform scoped_;
  ReaderRegistry registry_;
};

TEST_F(PcscTest, TheIndexOrTheExactNamePicksTheReader) {
  struct Case {
    const char* typeName;
    const char* path;  // null: opened by the type name
    const char* reader;  // null: nothing opens
  };
  const Case cases[] = {
      {"PCSC", nullptr, kNames[0]},      {"PCSC0", nullptr, kNames[0]},
      {"PCSC1", nullptr, kNames[0]},     {"PCSC2", nullptr, kNames[1]},
      {"PCSC3", nullptr, kNames[2]},     {"PCSC4", nullptr, nullptr},
      {"PCSCx", nullptr, kNames[0]},     {"PCSC12", nullptr, kNames[1]},  // the last character
      {"PCSC", kNames[2], kNames[2]},    {"PCSC3", kNames[0], kNames[0]},  // the path alone counts
      {"PCSC", "Beta Reader", nullptr},  {"PCSC", "", nullptr},
      {"PCSC", "beta reader 01", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typeName) + " " + (c.path != nullptr ? c.path : "(by name)"));
    const std::size_t connects = service_.Connects().size();
    const ReaderHandle h = c.path != nullptr ? registry_.OpenReaderByPath(c.typeName, c.path)
                                             : registry_.OpenReader(c.typeName);
    if (c.reader == nullptr) {
      EXPECT_EQ(h, 0);
      EXPECT_EQ(service_.Connects().size(), connects);
    } else {
      ASSERT_NE(h, 0);
      EXPECT_EQ(Connected(), c.reader);
      EXPECT_EQ(service_.Connects().back().shareMode, platform::kScardShareExclusive);
      EXPECT_EQ(service_.Connects().back().preferredProtocols,
                platform::kScardProtocolT0 | platform::kScardProtocolT1);
      EXPECT_EQ(registry_.CloseReader(h), 0);
    }
    EXPECT_EQ(service_.LibraryReferences(), 0u);
    EXPECT_EQ(service_.OpenContexts(), 0u);
  }
  EXPECT_EQ(registry_.OpenReaderByPath("PCSC", nullptr), 0);
}

TEST_F(PcscTest, AnOpenHoldsTheReaderExclusivelyUntilClosed) {
  const ReaderHandle first = registry_.OpenReader("PCSC2");
  ASSERT_NE(first, 0);
  EXPECT_EQ(registry_.OpenReader("PCSC2"), 0);
  EXPECT_EQ(registry_.OpenReaderByPath("PCSC", kNames[1]), 0);
  // Another reader opens meanwhile, under a handle of its own; neither is a
  // value a system handle takes.
  const ReaderHandle other = registry_.OpenReader("PCSC1");
  ASSERT_NE(other, 0);
  EXPECT_NE(other, first);
  for (const ReaderHandle h : {first, other}) {
    EXPECT_GE(h, kPcscFirstHandle);
    EXPECT_EQ(h % 2, 1);
  }
  // Held, the card is still reported present.
  std::int32_t status = 0;
  EXPECT_EQ(registry_.QueryReaderStatus("PCSC2", &status), 0);
  EXPECT_EQ(status, ZR_STATUS_PRESENT);

  EXPECT_EQ(registry_.CloseReader(first), 0);
  EXPECT_EQ(service_.Disconnects().back(), platform::kScardResetCard);
  const ReaderHandle again = registry_.OpenReader("PCSC2");
  EXPECT_NE(again, 0);
  EXPECT_EQ(registry_.CloseReader(again), 0);
  EXPECT_EQ(registry_.CloseReader(other), 0);
}

// A command each card answers with the number of its reader, 0 to 2.
const Bytes kWhichCard = {0x80, 0xCA, 0x00, 0x01, 0x00};
// The answer to reset of the software cards beside the PC/SC readers.
const Bytes kSoftAtr = {0x3B, 0x02, 0x14, 0x77};

class PcscHandleTest : public PcscTest {
 protected:
  PcscHandleTest() {
    for (std::uint8_t i = 0; i < 3; ++i) {
      service_.Reader(kNames[i])->Card().AddCardCommand(kWhichCard, {i, 0x90, 0x00});
    }
  }
  // Opens the software card whose handle is `handle`.
  ReaderHandle OpenSoftCard(ReaderHandle handle) {
    const std::string number = std::to_string(handle - kCardHandleBase);
    test::WriteCardFile("Quendaris" + number, kSoftAtr);
    return registry_.OpenReader(("PALIMOR" + number).c_str());
  }
  // "" when the handle reaches the card of reader `which` (its command
  // answered, its ATR on a reset), else what it reached.
  std::string Reaches(ReaderHandle h, std::uint8_t which) {
    test::GuardedBuffer resp(16);
    std::uint8_t len = 16;
    const std::int32_t sw = Send(h, kWhichCard, resp, &len);
    if (sw != 0x9000 || len != 1 || resp.Data()[0] != which) {
      return "command: " + std::to_string(sw) + " with " + std::to_string(len) + " bytes";
    }
    test::GuardedBuffer atr(40);
    len = 40;
    if (registry_.ResetReaderCard(h, &len, atr.Data()) != 0x9000 ||
        Bytes(atr.Data(), atr.Data() + len) != kAtr) {
      return "another card's ATR";
    }
    return "";
  }
  // Whether the handle reaches the software card.
  bool ReachesSoftCard(ReaderHandle h) {
    std::uint8_t atr[40] = {};
    std::uint8_t len = sizeof atr;
    return registry_.ResetReaderCard(h, &len, atr) == 0x9000 && Bytes(atr, atr + len) == kSoftAtr;
  }

  test::TempDirectory directory_;
};

// Readers that stay open while the handle count comes round again: the new
// handle skips the values they hold (a PC/SC reader's, and a software card's
// whose number lands among them), and each handle reaches its own reader and
// closes it alone.
TEST_F(PcscHandleTest, PastTheWrapANewHandleSkipsTheValuesOpenReadersHold) {
  SetNextPcscHandleTurn(0);
  const ReaderHandle first = registry_.OpenReader("PCSC1");
  EXPECT_EQ(first, kPcscFirstHandle);
  const ReaderHandle soft = OpenSoftCard(kPcscFirstHandle + 2);
  EXPECT_EQ(soft, kPcscFirstHandle + 2);
  SetNextPcscHandleTurn(kPcscHandleCount - 1);
  const ReaderHandle last = registry_.OpenReader("PCSC2");
  EXPECT_EQ(last, kPcscFirstHandle + 2 * static_cast<ReaderHandle>(kPcscHandleCount - 1));
  // The count wraps onto the first value, which the first reader holds, and
  // the next, the software card's.
  const ReaderHandle wrapped = registry_.OpenReader("PCSC3");
  EXPECT_EQ(wrapped, kPcscFirstHandle + 4);

  EXPECT_EQ(Reaches(first, 0), "");
  EXPECT_EQ(Reaches(last, 1), "");
  EXPECT_EQ(Reaches(wrapped, 2), "");
  EXPECT_TRUE(ReachesSoftCard(soft));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(service_.Reader(kNames[i])->Commands(), std::vector<Bytes>{kWhichCard}) << i;
  }

  // A close ends its own connection only, and the value it gives back is
  // handed out again once the count comes to it.
  EXPECT_EQ(registry_.CloseReader(wrapped), 0);
  EXPECT_EQ(service_.OpenConnections(), 2u);
  EXPECT_EQ(Reaches(first, 0), "");
  EXPECT_EQ(Reaches(last, 1), "");
  SetNextPcscHandleTurn(2);
  const ReaderHandle again = registry_.OpenReader("PCSC3");
  EXPECT_EQ(again, kPcscFirstHandle + 4);
  for (const ReaderHandle h : {first, soft, last, again}) EXPECT_EQ(registry_.CloseReader(h), 0);
}

// A value is held from the moment it is picked, before any registry knows
// the reader, so a second open meanwhile picks another; the close gives it
// back.
TEST_F(PcscHandleTest, AValueIsHeldFromItsPickToTheClose) {
  SetNextPcscHandleTurn(0);
  PcscReader unregistered;
  ASSERT_EQ(unregistered.Open("PCSC1"), kPcscFirstHandle);
  SetNextPcscHandleTurn(0);
  const ReaderHandle h = registry_.OpenReader("PCSC2");
  EXPECT_EQ(h, kPcscFirstHandle + 2);
  EXPECT_EQ(unregistered.Close(), 0);
  SetNextPcscHandleTurn(0);
  const ReaderHandle again = registry_.OpenReader("PCSC1");
  EXPECT_EQ(again, kPcscFirstHandle);
  EXPECT_EQ(Reaches(again, 0), "");
  EXPECT_EQ(Reaches(h, 1), "");
  for (const ReaderHandle r : {h, again}) EXPECT_EQ(registry_.CloseReader(r), 0);
}

// A software card's handle is fixed by its number, so it opens under a value
// that a PC/SC reader holds all the same; the two then share the handle, and
// the one opened first answers to it until it is closed.
TEST_F(PcscHandleTest, ASoftCardOpenedUnderAHeldValueWaitsBehindTheReaderHoldingIt) {
  SetNextPcscHandleTurn(7);
  const ReaderHandle h = registry_.OpenReader("PCSC2");
  ASSERT_EQ(h, kPcscFirstHandle + 14);
  ASSERT_EQ(OpenSoftCard(h), h);
  EXPECT_EQ(Reaches(h, 1), "");
  EXPECT_EQ(registry_.CloseReader(h), 0);
  EXPECT_EQ(service_.OpenConnections(), 0u);
  EXPECT_TRUE(ReachesSoftCard(h));
  EXPECT_EQ(registry_.CloseReader(h), 0);
  EXPECT_EQ(registry_.CloseReader(h), ZR_CLOSE_FAILED);
}

TEST_F(PcscTest, AReaderHeldByAnotherApplicationDoesNotOpen) {
  platform::ScardContext context = 0;
  platform::ScardHandle card = 0;
  std::uint32_t protocol = 0;
  const platform::PcscLibrary library = service_.Load();
  ASSERT_EQ(service_.EstablishContext(library, platform::kScardScopeUser, &context), 0u);
  ASSERT_EQ(service_.Connect(library, context, kNames[0], platform::kScardShareShared,
                             platform::kScardProtocolT0, &card, &protocol),
            0u);
  // Refused on the service's word that the reader is in use, without a
  // connect (which the service would hold up behind the other
  // application's transaction).
  const std::size_t connects = platform_.CountCalls("SCardConnect");
  EXPECT_EQ(registry_.OpenReader("PCSC1"), 0);
  EXPECT_EQ(registry_.OpenReaderByPath("PCSC", kNames[0]), 0);
  EXPECT_EQ(platform_.CountCalls("SCardConnect"), connects);
  EXPECT_EQ(service_.ReleaseContext(library, context), 0u);
  EXPECT_TRUE(service_.Free(library));
  // Free again, it opens.
  const ReaderHandle h = registry_.OpenReader("PCSC1");
  EXPECT_NE(h, 0);
  EXPECT_EQ(registry_.CloseReader(h), 0);
}

// When the reader's state cannot be had, the connect itself decides.
TEST_F(PcscTest, AnOpenWithoutTheReadersStateStillConnects) {
  service_.FailCall("SCardGetStatusChange", platform::kScardFCommError);
  const ReaderHandle h = registry_.OpenReader("PCSC1");
  EXPECT_NE(h, 0);
  EXPECT_EQ(Connected(), kNames[0]);
  EXPECT_EQ(registry_.CloseReader(h), 0);
}

TEST_F(PcscTest, CommandsGoToTheCardAndGetResponseIsTheProtocols) {
  const ReaderHandle h = registry_.OpenReader("PCSC1");
  ASSERT_NE(h, 0);
  sim::SimPcscReader& reader = *service_.Reader(kNames[0]);

  // SELECT: the card answers 61 0C, the library fetches the FCI itself.
  test::GuardedBuffer resp(64);
  std::uint8_t len = 64;
  EXPECT_EQ(Send(h, kSelect, resp, &len), 0x9000);
  ASSERT_EQ(len, kFci.size());
  EXPECT_EQ(Bytes(resp.Data(), resp.Data() + len), kFci);
  EXPECT_EQ(reader.Commands(), (std::vector<Bytes>{kSelect, kGetResponse}));
  EXPECT_TRUE(resp.GuardIntact());

  // A status word without data is passed on as it comes.
  test::GuardedBuffer none(16);
  len = 16;
  EXPECT_EQ(Send(h, {0x00, 0xB0, 0x00, 0x00, 0x10}, none, &len), 0x6D00);
  EXPECT_EQ(len, 0);

  // CT_reset answers 90 00 and sends the card nothing.
  const std::size_t sent = reader.Commands().size();
  EXPECT_EQ(registry_.ResetReader(h), 0x9000);
  EXPECT_EQ(reader.Commands().size(), sent);
  EXPECT_EQ(reader.Resets(), 0u);

  // ICC_reset restarts the card and hands back its ATR.
  test::GuardedBuffer atr(40);
  len = 40;
  EXPECT_EQ(registry_.ResetReaderCard(h, &len, atr.Data()), 0x9000);
  ASSERT_EQ(len, kAtr.size());
  EXPECT_EQ(Bytes(atr.Data(), atr.Data() + len), kAtr);
  EXPECT_EQ(reader.Resets(), 1u);
  EXPECT_EQ(platform_.CountCalls("SCardReconnect"), 1u);

  // An ATR longer than the caller's capacity is no answer, and no byte lands
  // past the capacity.
  test::GuardedBuffer small(4);
  len = 4;
  EXPECT_EQ(registry_.ResetReaderCard(h, &len, small.Data()), ZR_NO_ANSWER);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(small.GuardIntact());

  EXPECT_EQ(registry_.CloseReader(h), 0);
}

TEST_F(PcscTest, TheCardsProtocolIsTheOneCommandsGoUnder) {
  service_.Reader(kNames[1])->InsertCard(kAtr, platform::kScardProtocolT1);
  service_.Reader(kNames[1])->Card().AddCardCommand(kSelect, Bytes{0x01, 0x02, 0x90, 0x00});
  service_.Reader(kNames[2])->InsertCard(kAtr, platform::kScardProtocolT0 | platform::kScardProtocolT1);
  for (const char* name : {"PCSC2", "PCSC3"}) {
    SCOPED_TRACE(name);
    const ReaderHandle h = registry_.OpenReader(name);
    ASSERT_NE(h, 0);
    const auto* reader = dynamic_cast<const PcscReader*>(registry_.Readers().Find(h));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Protocol(), platform::kScardProtocolT1);
    test::GuardedBuffer resp(16);
    std::uint8_t len = 16;
    // The simulated service refuses a command under another protocol.
    EXPECT_EQ(Send(h, kSelect, resp, &len), 0x9000);
    EXPECT_EQ(registry_.CloseReader(h), 0);
  }
  // A card that offers neither protocol does not open.
  service_.Reader(kNames[0])->InsertCard(kAtr, 4);
  EXPECT_EQ(registry_.OpenReader("PCSC1"), 0);
}

TEST_F(PcscTest, APulledCardFailsItsCommandsUntilACardIsBackAndReset) {
  const ReaderHandle h = registry_.OpenReader("PCSC1");
  ASSERT_NE(h, 0);
  sim::SimPcscReader& reader = *service_.Reader(kNames[0]);
  reader.RemoveCard();

  test::GuardedBuffer resp(32);
  std::uint8_t len = 32;
  EXPECT_EQ(Send(h, kSelect, resp, &len), ZR_NO_ANSWER);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(resp.AllEqual(0, 32, 0x00));
  len = 32;
  EXPECT_EQ(registry_.ResetReaderCard(h, &len, resp.Data()), ZR_NO_ANSWER);
  std::int32_t status = 0;
  EXPECT_EQ(registry_.QueryReaderStatus("PCSC1", &status), 0);
  EXPECT_EQ(status, ZR_STATUS_ABSENT);

  // Another card goes in: the old connection knows nothing of it until the
  // reset takes it up.
  reader.InsertCard({0x3B, 0x00});
  len = 32;
  EXPECT_EQ(Send(h, kSelect, resp, &len), ZR_NO_ANSWER);
  len = 32;
  EXPECT_EQ(registry_.ResetReaderCard(h, &len, resp.Data()), 0x9000);
  EXPECT_EQ(len, 2);
  len = 32;
  EXPECT_EQ(Send(h, kSelect, resp, &len), 0x9000);

  EXPECT_EQ(registry_.CloseReader(h), 0);
}

TEST_F(PcscTest, PresenceOfTheReaderTheNamePicks) {
  service_.Reader(kNames[1])->RemoveCard();
  struct Case {
    const char* typeName;
    std::int32_t status;
  };
  for (const Case& c : {Case{"PCSC1", ZR_STATUS_PRESENT}, Case{"PCSC", ZR_STATUS_PRESENT},
                        Case{"PCSC2", ZR_STATUS_ABSENT}, Case{"PCSC3", ZR_STATUS_PRESENT},
                        Case{"PCSC4", ZR_STATUS_ABSENT}}) {
    SCOPED_TRACE(c.typeName);
    std::int32_t status = -7;
    EXPECT_EQ(registry_.QueryReaderStatus(c.typeName, &status), 0);
    EXPECT_EQ(status, c.status);
  }
  // The service is asked without waiting, and no card is connected to.
  EXPECT_TRUE(service_.Connects().empty());
  for (const std::uint32_t timeout : service_.StatusTimeouts()) EXPECT_EQ(timeout, 0u);

  // A state the service cannot give, or a reader list it cannot give, is
  // "cannot tell"; no readers at all is "absent".
  service_.FailCall("SCardGetStatusChange", platform::kScardFCommError);
  std::int32_t status = -7;
  EXPECT_EQ(registry_.QueryReaderStatus("PCSC1", &status), 0);
  EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
  service_.FailCall("SCardGetStatusChange", 0);
  service_.FailCall("SCardListReaders", platform::kScardFCommError);
  EXPECT_EQ(registry_.QueryReaderStatus("PCSC1", &status), 0);
  EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
  service_.FailCall("SCardListReaders", 0);
  for (const char* name : kNames) service_.RemoveReader(name);
  EXPECT_EQ(registry_.QueryReaderStatus("PCSC1", &status), 0);
  EXPECT_EQ(status, ZR_STATUS_ABSENT);
  EXPECT_EQ(registry_.QueryReaderStatus("PCSC1", nullptr), ZR_E_ARGUMENT);
}

TEST_F(PcscTest, CountingAndListingTheReaders) {
  std::int32_t count = -7;
  EXPECT_EQ(registry_.CountReaders("PCSC", &count), 0);
  EXPECT_EQ(count, 3);

  std::uint32_t bufLen = 0;
  count = -7;
  EXPECT_EQ(registry_.ListReaderPaths("PCSC", nullptr, &bufLen, &count), ZR_SW_BUFFER_TOO_SMALL);
  EXPECT_EQ(bufLen, 3u * 260u);
  EXPECT_EQ(count, 3);
  test::GuardedBuffer buf(3 * 260);
  bufLen = 3 * 260;
  EXPECT_EQ(registry_.ListReaderPaths("PCSC", buf.Chars(), &bufLen, &count), 0);
  const std::string expected("Alpha Reader 00\0Beta Reader 01\0Gamma 02\0", 40);
  EXPECT_EQ(std::string(buf.Chars(), expected.size()), expected);
  EXPECT_TRUE(buf.AllEqual(expected.size(), 3 * 260, 0x5A));
  EXPECT_EQ(bufLen, 3u * 260u);

  for (const char* name : kNames) service_.RemoveReader(name);
  count = -7;
  EXPECT_EQ(registry_.CountReaders("PCSC", &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(registry_.ListReaderPaths("PCSC", nullptr, &bufLen, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(PcscTest, WithoutTheServiceOrTheLibraryNothingOpensAndPresenceCannotBeTold) {
  for (const bool libraryMissing : {false, true}) {
    SCOPED_TRACE(libraryMissing ? "no library" : "no service");
    service_.SetLibraryPresent(!libraryMissing);
    service_.SetServiceRunning(libraryMissing);
    EXPECT_EQ(registry_.OpenReader("PCSC1"), 0);
    EXPECT_EQ(registry_.OpenReaderByPath("PCSC", kNames[0]), 0);
    std::int32_t status = -7;
    EXPECT_EQ(registry_.QueryReaderStatus("PCSC1", &status), 0);
    EXPECT_EQ(status, ZR_STATUS_UNKNOWN);
    std::int32_t count = -7;
    EXPECT_EQ(registry_.CountReaders("PCSC", &count), ZR_E_DISCOVERY);
    std::uint32_t bufLen = 260;
    EXPECT_EQ(registry_.ListReaderPaths("PCSC", nullptr, &bufLen, &count), ZR_E_DISCOVERY);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(bufLen, 260u);
    EXPECT_TRUE(service_.Connects().empty());
  }
  // The detached service: the library cannot be loaded at all.
  platform_.AttachPcsc(nullptr);
  EXPECT_EQ(registry_.OpenReader("PCSC1"), 0);
}

TEST_F(PcscTest, ACloseTheServiceRefusesIsMadeAgainAndALostConnectionIsClosed) {
  const ReaderHandle h = registry_.OpenReader("PCSC1");
  ASSERT_NE(h, 0);
  service_.FailCall("SCardDisconnect", platform::kScardFCommError);
  EXPECT_EQ(registry_.CloseReader(h), ZR_CLOSE_FAILED);
  EXPECT_EQ(registry_.Readers().Count(), 1u);
  EXPECT_EQ(service_.OpenConnections(), 1u);
  test::GuardedBuffer resp(32);
  std::uint8_t len = 32;
  EXPECT_EQ(Send(h, kSelect, resp, &len), 0x9000);  // still open, still usable
  service_.FailCall("SCardDisconnect", 0);
  EXPECT_EQ(registry_.CloseReader(h), 0);

  // The service gone: the connection is gone with it, and the close says so.
  const ReaderHandle lost = registry_.OpenReader("PCSC1");
  ASSERT_NE(lost, 0);
  service_.SetServiceRunning(false);
  len = 32;
  EXPECT_EQ(Send(lost, kSelect, resp, &len), ZR_NO_ANSWER);
  EXPECT_EQ(registry_.CloseReader(lost), 0);
}

TEST_F(PcscTest, TheRawTransfersRefuseWhatTheyCannotCarry) {
  PcscReader reader;
  const std::uint8_t block[] = {0x02, 0x00, 0x02, 0x00, 0xA4};
  std::uint8_t answer[8];
  std::uint32_t n = sizeof answer;
  EXPECT_EQ(reader.WriteRaw(block, sizeof block), 0);  // not open
  EXPECT_EQ(reader.ReadRaw(answer, &n), 0);
  ASSERT_NE(reader.OpenPath(kNames[0]), 0);
  // A reader command other than the two resets, and a malformed block.
  const std::uint8_t readerCommand[] = {0x01, 0x00, 0x02, 0x30, 0x00};
  EXPECT_EQ(reader.WriteRaw(readerCommand, sizeof readerCommand), 0);
  const std::uint8_t malformed[] = {0x02, 0x01, 0x01, 0x00};
  EXPECT_EQ(reader.WriteRaw(malformed, sizeof malformed), 0);
  EXPECT_EQ(service_.Reader(kNames[0])->Commands().size(), 0u);
  // An answer is handed over once, and only into room enough for it.
  EXPECT_EQ(reader.WriteRaw(block, sizeof block), 1);
  n = 1;
  EXPECT_EQ(reader.ReadRaw(answer, &n), 0);
  n = sizeof answer;
  EXPECT_EQ(reader.ReadRaw(answer, &n), 0);
  EXPECT_EQ(reader.Close(), 0);
}

}  // namespace
}  // namespace zelvar
