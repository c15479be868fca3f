#pragma once
// The data server of the GUI model: a table of records in one order, with a record pointer
// and field edits that stay pending until they are committed or rolled back.

#include <cstdint>
#include <map>
#include <memory>

#include "tessel/runtime/value.hpp"

namespace tessel::platform {

class DataServer : public Object {
  public:
    // Each row is an array of field values.
    explicit DataServer(Array rows = {});

    std::int64_t RecCount() const { return static_cast<std::int64_t>(rows_.size()); }
    // The current record, 1-based; RecCount() + 1 past the end.
    std::int64_t RecNo() const { return record_; }
    // Moves to a record; false (and the pointer past the end) for a record that does not exist.
    // Pending edits are committed first.
    bool GoTo(std::int64_t record);
    bool GoTop() { return GoTo(1); }
    bool Skip(std::int64_t count = 1) { return GoTo(record_ + count); }
    bool EoF() const { return record_ > RecCount(); }

    // The field of the current record (1-based), a pending edit included; nil when absent.
    Value FieldGet(std::int64_t field) const;
    // Keeps an edit of the current record pending; false past the end or for field < 1.
    bool FieldPut(std::int64_t field, const Value& value);
    bool HasPendingEdits() const { return !pending_.empty(); }
    // Writes the pending edits into the record.
    bool Commit();
    // Discards the pending edits.
    bool Rollback();

    // Order information by kind: kind 3 is the current record's position in the order (its
    // record number, as the server has one natural order); other kinds give nil.
    Value OrderInfo(std::int64_t kind) const;
    static constexpr std::int64_t kOrderPosition = 3;

  private:
    Array rows_;
    std::int64_t record_ = 1;
    std::map<std::int64_t, Value> pending_;

    static const bool kRegistered;
};
using DataServerPtr = std::shared_ptr<DataServer>;

}  // namespace tessel::platform
