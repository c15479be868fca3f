// One transfer for bench/inet_compare.sh, timed from outside beside curl:
//   inet_run http-get URL LOCAL               CHttp::GetFile of the URL's last part
//   inet_run ftp-get HOST PORT REMOTE LOCAL   CFtp::GetFile
//   inet_run ftp-put HOST PORT LOCAL REMOTE   CFtp::PutFile
// Exit code 0 when the transfer worked.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tessel/inet/ftp.hpp"
#include "tessel/inet/http.hpp"
#include "tessel/runtime/startup.hpp"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: inet_run http-get URL LOCAL | ftp-get HOST PORT REMOTE LOCAL |"
                 " ftp-put HOST PORT LOCAL REMOTE\n");
    return 2;
}

int Report(bool ok, const tessel::CSession& session) {
    if (ok) return 0;
    std::fprintf(stderr, "failed: %u %s\n", session.Error(), session.ErrorMsg().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    tessel::Startup();
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "http-get" && argc == 4) {
        const std::string url = argv[2];
        const std::size_t cut = url.rfind('/');
        if (cut == std::string::npos || cut < 8) return Usage();
        tessel::CHttp http;
        http.cServerURL = url.substr(0, cut);
        return Report(http.GetFile(tessel::Value(url.substr(cut + 1)), tessel::Value(argv[3])),
                      http);
    }
    if ((command == "ftp-get" || command == "ftp-put") && argc == 6) {
        tessel::CFtp ftp(tessel::Value(), tessel::Value(std::atoi(argv[3])));
        if (!ftp.ConnectRemote(tessel::Value(argv[2]), tessel::Value("anonymous"),
                               tessel::Value("bench@")))
            return Report(false, ftp);
        const bool ok = command == "ftp-get"
                            ? ftp.GetFile(tessel::Value(argv[4]), tessel::Value(argv[5]))
                            : ftp.PutFile(tessel::Value(argv[4]), tessel::Value(argv[5]));
        const int result = Report(ok, ftp);
        ftp.CloseRemote();
        return result;
    }
    return Usage();
}
