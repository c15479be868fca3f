// Receiving a message of 1, 8 and 64 MB through each client's reply reading (POP3 RETR, IMAP
// FETCH literal, NNTP ARTICLE), served from memory in receives of 1460 bytes (one TCP segment)
// and of 64 KB; nothing is decoded. Linear receiving shows in the profile: the time goes to
// moving the bytes and, for the large messages, to the kernel faulting in the fresh pages of the
// growing reply, with no search among the top entries; a search that rescanned what came before
// would grow with the square of the size (a 64 MB reply in 1460-byte receives is 46,000 scans).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/mail/imap.hpp"
#include "tessel/mail/pop.hpp"
#include "tessel/news/nntp.hpp"

namespace {

using namespace tessel;

// A socket whose peer is a string in memory, handed out `chunk` bytes a receive.
class MemorySocket : public CSocket {
  public:
    MemorySocket(std::string_view served, std::size_t chunk) : served_(served), chunk_(chunk) {}
    bool Connect(std::string_view, std::uint16_t) override {
        status_ = kConnected;
        return true;
    }
    std::int32_t SendLine(std::string_view text, std::optional<std::string_view>) override {
        return static_cast<std::int32_t>(text.size()) + 4;
    }
    std::size_t ReceiveAppend(std::string& into, std::size_t most) override {
        const std::size_t count = std::min({chunk_, most, served_.size() - at_});
        into.append(served_.substr(at_, count));
        at_ += count;
        return count;
    }

  private:
    std::string_view served_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

// A message body of about `size` bytes in lines of 76 characters.
std::string Lines(std::size_t size) {
    std::string text;
    text.reserve(size + 80);
    const std::string line = std::string(76, 'q') + "\r\n";
    while (text.size() < size) text += line;
    return text;
}

template <class Client>
void Attach(Client& client, std::string_view served, std::size_t chunk) {
    client.oSocket = std::make_shared<MemorySocket>(served, chunk);
    client.oSocket->Connect("127.0.0.1", 1);
}

// RETR's reading without the decoding of the message that GetMail adds.
class PopReader : public CPop {
  public:
    using CPop::CPop;
    using CPop::ReadMultiLineReply;
};

void PopRetr(benchmark::State& state) {
    const std::string body = Lines(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string served = "+OK\r\nSubject: b\r\n\r\n" + body + ".\r\n";
    for (auto _ : state) {
        PopReader pop(Value("127.0.0.1"));
        Attach(pop, served, static_cast<std::size_t>(state.range(1)));
        std::string reply;
        if (!pop.ReadMultiLineReply(reply)) state.SkipWithError("message not taken");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * served.size()));
}

void ImapFetch(benchmark::State& state) {
    const std::string body = Lines(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string served = "* 1 FETCH (RFC822.TEXT {" + std::to_string(body.size()) +
                               "}\r\n" + body + ")\r\n1001 OK done\r\n";
    for (auto _ : state) {
        CImap imap(Value("127.0.0.1"));
        imap.nProtocolState = CImap::kStateAuthenticating;
        Attach(imap, served, static_cast<std::size_t>(state.range(1)));
        if (!imap.ClientCommand(Value("fetch 1 RFC822.TEXT")))
            state.SkipWithError("fetch failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * served.size()));
}

void NntpArticle(benchmark::State& state) {
    const std::string body = Lines(static_cast<std::size_t>(state.range(0)) << 20);
    const std::string served = "220 1 <a@x>\r\nSubject: b\r\n\r\n" + body + ".\r\n";
    for (auto _ : state) {
        CNntp nntp(Value("127.0.0.1"));
        Attach(nntp, served, static_cast<std::size_t>(state.range(1)));
        if (!nntp.RecvData("ARTICLE 1\r\n", 220)) state.SkipWithError("article not taken");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * served.size()));
}

void Sizes(benchmark::internal::Benchmark* bench) {
    for (const std::int64_t chunk : {1460, 65536})
        for (const std::int64_t megabytes : {1, 8, 64}) bench->Args({megabytes, chunk});
    bench->ArgNames({"MB", "receive"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(PopRetr)->Apply(Sizes);
BENCHMARK(ImapFetch)->Apply(Sizes);
BENCHMARK(NntpArticle)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
