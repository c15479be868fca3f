// The usage example of README.md, kept compiling: compose and send a message, fetch it back.
#include <tessel/mail/pop.hpp>
#include <tessel/mail/smtp.hpp>
#include <tessel/message/email.hpp>
#include <tessel/runtime/startup.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: readme_example SERVER   (passwords in ANN_PASSWORD, BOB_PASSWORD)\n";
        return 2;
    }
    const std::string server = argv[1];
    const char* ann_password = std::getenv("ANN_PASSWORD");
    const char* bob_password = std::getenv("BOB_PASSWORD");

    tessel::Startup();  // once per program

    auto email = std::make_shared<tessel::CEmail>();
    email->FromAddress("ann@example.org");
    email->FromName("Ann");
    email->Subject("Report");
    email->cDestList = "bob@example.org;carol@example.org";  // entries separated by ";"
    email->cText = "The report is attached.\r\n";
    email->EncodeAttachment("report.pdf");
    email->EncodeEmail();

    tessel::CSmtp smtp(email, server, 587);
    smtp.TlsMode(tessel::kTlsStartTls);  // STARTTLS before the log-on, or fail
    smtp.UserName("ann");
    smtp.Password(ann_password ? ann_password : "");
    smtp.SecureSMTP(true);  // AUTH LOGIN
    if (!smtp.SendMail()) std::cerr << smtp.Error() << " " << smtp.ErrorMsg();

    tessel::CPop pop(server, "bob", bob_password ? bob_password : "", 995);
    pop.TlsMode(tessel::kTlsImplicit);  // POP3S: TLS from the first byte
    if (pop.Logon() && pop.GetMail(1) && pop.ReceiveBytes > 0) {
        std::shared_ptr<tessel::CEmail> received = pop.Email();
        std::cout << received->Subject() << "\n" << received->cText;
        received->SaveAttachment("/tmp/");  // the first attachment, under its own name
    }
    pop.Disconnect();
    return 0;
}
