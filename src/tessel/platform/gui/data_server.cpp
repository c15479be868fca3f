/*
 * Keeps edits of one row apart from the table until they are written back. FieldPut fills the
 * pending map, FieldGet reads that map before the row, and Commit or Rollback empties it. GoTo,
 * which GoTop and Skip also go through, commits before it moves the pointer, so pending edits
 * belong to the current record. The registration at the end offers the same calls to the runtime
 * by name.
 */
#include "tessel/platform/gui/data_server.hpp"

#include "tessel/runtime/registry.hpp"

namespace tessel::platform {

DataServer::DataServer(Array rows) : rows_(std::move(rows)) {}

bool DataServer::GoTo(std::int64_t record) {
    // Must run before record_ changes: the pending map holds field numbers but no record number,
    // so a later Commit would write the edits into the new record.
    Commit();
    const bool exists = record >= 1 && record <= RecCount();
    // With 3 rows, GoTo(0) and GoTo(9) both leave record_ at 4.
    record_ = exists ? record : RecCount() + 1;
    return exists;
}

Value DataServer::FieldGet(std::int64_t field) const {
    if (const auto it = pending_.find(field); it != pending_.end()) return it->second;
    if (EoF() || field < 1) return Value();
    const Array& row = rows_[static_cast<std::size_t>(record_ - 1)].AsArray();
    return field <= static_cast<std::int64_t>(row.size()) ? row[static_cast<std::size_t>(field - 1)]
                                                          : Value();
}

bool DataServer::FieldPut(std::int64_t field, const Value& value) {
    if (EoF() || field < 1) return false;
    pending_[field] = value;
    return true;
}

bool DataServer::Commit() {
    if (pending_.empty()) return true;
    // FieldPut refuses edits past the end and GoTo commits before it moves, so a non-empty map
    // means record_ names an existing row.
    Array& row = rows_[static_cast<std::size_t>(record_ - 1)].MutableArray();
    for (auto& [field, value] : pending_) {
        // FieldPut sets no upper limit on the field: an edit of field 4 grows a two-field row to
        // four.
        if (static_cast<std::int64_t>(row.size()) < field)
            row.resize(static_cast<std::size_t>(field));
        row[static_cast<std::size_t>(field - 1)] = std::move(value);
    }
    pending_.clear();
    return true;
}

bool DataServer::Rollback() {
    pending_.clear();
    return true;
}

Value DataServer::OrderInfo(std::int64_t kind) const {
    if (kind != kOrderPosition) return Value();
    // Past the end the position is 0, whereas RecNo gives RecCount() + 1 there.
    return EoF() ? Value(0) : Value(record_);
}

const bool DataServer::kRegistered =
    ClassDef<DataServer>("DataServer")
        .Factory(
            [](Array& a) -> ObjectPtr { return std::make_shared<DataServer>(Arg(a, 1).AsArray()); })
        .Property("RecCount", [](const DataServer& self) { return Value(self.RecCount()); })
        .Property("RecNo", [](const DataServer& self) { return Value(self.RecNo()); })
        .Property("EoF", [](const DataServer& self) { return Value(self.EoF()); })
        .Method("GoTo",
                [](DataServer& self, Array& a) { return Value(self.GoTo(Arg(a, 1).AsInt())); })
        .Method("GoTop", [](DataServer& self, Array&) { return Value(self.GoTop()); })
        .Method("Skip",
                [](DataServer& self, Array& a) {
                    return Value(self.Skip(Arg(a, 1).IsNumber() ? Arg(a, 1).AsInt() : 1));
                })
        .Method("FieldGet",
                [](DataServer& self, Array& a) { return self.FieldGet(Arg(a, 1).AsInt()); })
        .Method("FieldPut",
                [](DataServer& self, Array& a) {
                    return Value(self.FieldPut(Arg(a, 1).AsInt(), Arg(a, 2)));
                })
        .Method("Commit", [](DataServer& self, Array&) { return Value(self.Commit()); })
        .Method("Rollback", [](DataServer& self, Array&) { return Value(self.Rollback()); })
        .Method("OrderInfo",
                [](DataServer& self, Array& a) { return self.OrderInfo(Arg(a, 1).AsInt()); })
        .Register();

}  // namespace tessel::platform
