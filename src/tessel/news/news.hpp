#pragma once
// CNews: one news article -- the message record with the news header fields, the article size,
// and the uuencoded files found in the body of an article that is not MIME multipart.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/message/message.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

class CNews : public CMessage {
  public:
    // An empty article (for composing), or one decoded from fetched text. A first line shorter
    // than 79 characters is the server's status line and is dropped before decoding.
    explicit CNews(const Value& article = {});

    // Properties.
    const std::string& Path() const { return path_; }
    const std::string& Path(const Value& v);  // string only
    const std::string& Newsgroups() const { return newsgroups_; }
    const std::string& Newsgroups(const Value& v);  // string only
    const std::string& Organization() const { return organization_; }
    // The "Sender:" field, or FromName when the header has none.
    const std::string& Sender() const { return sender_; }
    const std::string& FollowUpTo() const { return follow_up_to_; }
    // Length of the article text given at construction, without its status line.
    std::uint32_t Size() const { return size_; }

    // The message record's header values, then "Posted:" (when it parses, it replaces the
    // date) and the news fields.
    bool GetHeaderInfo() override;
    // A multipart article: the message record's part splitting, with the part names listed in
    // MailBody (`fake` is not consulted). A plain article: the uuencoded files in `text`
    // (MailBody when empty) become attachment entries, and MailBody lists their names in
    // their place.
    using CMessage::GetAttachInfo;
    CMessage& GetAttachInfo(std::string_view text, bool fake = false) override;

  protected:
    // The fetched text comes with its dot-stuffing already undone: only its end-of-data line
    // goes, and lines holding "." or ".." stay.
    std::string UnstuffedData(std::string_view text) const override;
    // The file name on the begin line of a uuencoded part; empty when the line has no end.
    static std::string __GetFileName(std::string_view part);

  private:
    void CollectUUParts(std::string_view text);

    std::string path_;
    std::string newsgroups_;
    std::string organization_;
    std::string sender_;
    std::string follow_up_to_;
    std::uint32_t size_ = 0;

    static const bool kRegistered;
};

}  // namespace tessel
