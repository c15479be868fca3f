/*
 * Turns calls that arrive as one flat argument array into operations on objects, symbols and
 * classes. Each entry point picks its names and values out by position, checks the argument count
 * before it touches the first argument, and then passes the work on to the runtime. A failed check
 * goes through RaiseArgumentError, which fills an Error record and throws it. FindPCodeEntryPoint
 * maps a symbol to the function of that name.
 */
#include "tessel/dispatch/late_bound.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "tessel/runtime/error.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

// These go into the record's ArgNum: 0 when the number of arguments is wrong, 1 when the first
// argument itself is unusable.
constexpr std::uint32_t kCountError = 0;
constexpr std::uint32_t kFirstArgumentError = 1;

// A method, field or class name: a symbol as it is, a string as the symbol of that name (no
// name for an empty string), anything else the null symbol.
Symbol NameSymbol(const Value& name) {
    if (name.IsSymbol()) return name.AsSymbol();
    if (name.IsString() && !name.AsString().empty()) return String2Symbol(name.AsString());
    return Symbol();
}

// The arguments from 1-based position `first` on.
Array ArgumentsFrom(const Array& args, std::size_t first) {
    // With three arguments and `first` 3 the copy starts at offset 2 and holds one value; with two
    // arguments the start would lie beyond them, hence the early empty result. `first` must be at
    // least 1, since 0 would wrap in the subtraction.
    if (args.size() < first) return {};
    return Array(args.begin() + static_cast<std::ptrdiff_t>(first - 1), args.end());
}

bool IsLiveObject(const Value& v) {
    // A value can be of object kind and still hold a null pointer, so both are tested before
    // anyone uses the object.
    return v.IsObject() && v.AsObject() != nullptr;
}

// Empty string, zero, false, nothing or the null symbol.
bool IsEmptyName(const Value& v) {
    switch (v.kind()) {
        case Kind::Nil:
            return true;
        case Kind::Logical:
            return !v.AsBool();
        case Kind::Integer:
            return v.AsInt() == 0;
        case Kind::Float:
            return v.AsDouble() == 0.0;
        case Kind::String:
            return v.AsString().empty();
        case Kind::Symbol:
            return v.AsSymbol().IsNull();
        // Other kinds count as not empty, so __PCSymbol goes on to NameSymbol with them, gets the
        // null symbol and reports an invalid symbol.
        default:
            return false;
    }
}

}  // namespace

Value RaiseArgumentError(std::uint32_t arg_num, std::string_view description,
                         std::string_view operation, Array args, Symbol name) {
    auto record = std::make_shared<Error>();
    record->SubSystem = "PCEVal";
    record->SubCode = 0;
    record->GenCode = gencode::kArgument;
    record->Severity = 2;
    record->Operation = std::string(operation);
    record->Description = std::string(description);
    record->Args = std::move(args);
    record->FuncSym = name;
    record->ArgNum = arg_num;
    record->SubCodeText = "PCode";
    record->Throw();
    // The entry points return this call's result directly, so a default Value is what they would
    // hand back if Throw came back.
    return Value();
}

Value __PCSend(const Array& args) {
    // Name and arguments are collected before the checks so that the error records can carry them.
    // For an object, a name, 1 and 2, the method arguments are 1 and 2.
    const Symbol method = NameSymbol(Arg(args, 2));
    Array method_args = ArgumentsFrom(args, 3);
    if (args.size() < 2)
        return RaiseArgumentError(kCountError, kTooFewArguments, "Send", std::move(method_args),
                                  method);
    if (!IsLiveObject(args[0]))
        return RaiseArgumentError(kFirstArgumentError, kInvalidObject, "Send",
                                  std::move(method_args), method);
    return Send(args[0].AsObject(), method, std::move(method_args));
}

Value __PCIVarGet(const Array& args) {
    const Symbol field = NameSymbol(Arg(args, 2));
    // Exactly two arguments get past these two checks, so args[0] exists when it is read below.
    if (args.size() > 2)
        return RaiseArgumentError(kCountError, kTooManyArguments, "IVarGet", {}, field);
    if (args.size() < 2)
        return RaiseArgumentError(kCountError, kTooFewArguments, "IVarGet", {}, field);
    if (!IsLiveObject(args[0]))
        return RaiseArgumentError(kFirstArgumentError, kInvalidObject, "IVarGet", {}, field);
    return IVarGet(args[0].AsObject(), field);
}

Value __PCIVarPut(const Array& args) {
    const Symbol field = NameSymbol(Arg(args, 2));
    // The new value is fetched ahead of the checks because each error record lists it as its only
    // argument.
    const Value& value = Arg(args, 3);
    if (args.size() > 3)
        return RaiseArgumentError(kCountError, kTooManyArguments, "IVarPut", {value}, field);
    if (args.size() < 3)
        return RaiseArgumentError(kCountError, kTooFewArguments, "IVarPut", {value}, field);
    if (!IsLiveObject(args[0]))
        return RaiseArgumentError(kFirstArgumentError, kInvalidObject, "IVarPut", {value}, field);
    return IVarPut(args[0].AsObject(), field, value);
}

Value __PCSymbol(const Array& args) {
    if (args.size() > 1)
        return RaiseArgumentError(kCountError, kTooManyArguments, "Symbol", {}, {});
    if (args.empty()) return RaiseArgumentError(kCountError, kTooFewArguments, "Symbol", {}, {});
    // Empty values are a valid request for the null symbol, so they must be answered before the
    // null test below, which treats a null symbol as an error. The integer 0 gives the null
    // symbol, while the integer 5 raises.
    if (IsEmptyName(args[0])) return Value(Symbol());
    const Symbol symbol = NameSymbol(args[0]);
    if (symbol.IsNull())
        return RaiseArgumentError(kFirstArgumentError, kInvalidSymbol, "Symbol", {}, {});
    return Value(symbol);
}

Value __PCCreateInstance(const Array& args) {
    const Symbol class_name = NameSymbol(Arg(args, 1));
    // The record's arguments: the class name, then the creation arguments.
    Array creation_args{Value(class_name)};
    const Array rest = ArgumentsFrom(args, 2);
    creation_args.insert(creation_args.end(), rest.begin(), rest.end());
    if (args.empty())
        return RaiseArgumentError(kCountError, kTooFewArguments, "CreateInstance",
                                  std::move(creation_args), class_name);
    // The class is looked up here first, so an unknown name is reported as an invalid first
    // argument instead of reaching CreateInstance.
    if (class_name.IsNull() || !ClassRegistry::Instance().Find(class_name))
        return RaiseArgumentError(kFirstArgumentError, kInvalidClass, "CreateInstance",
                                  std::move(creation_args), class_name);
    // The list built above starts with the class name and serves the error records only; creation
    // gets a new list from the second argument on.
    return Value(CreateInstance(class_name, ArgumentsFrom(args, 2)));
}

PCodeEntryPoint FindPCodeEntryPoint(Symbol name) {
    // The table is built on the first call and then kept. Its size is part of the type, so a sixth
    // entry needs the 5 raised too.
    static const std::array<std::pair<Symbol, PCodeEntryPoint>, 5> kEntryPoints{{
        {Symbol("__PCSend"), &__PCSend},
        {Symbol("__PCIVarGet"), &__PCIVarGet},
        {Symbol("__PCIVarPut"), &__PCIVarPut},
        {Symbol("__PCSymbol"), &__PCSymbol},
        {Symbol("__PCCreateInstance"), &__PCCreateInstance},
    }};
    for (const auto& [entry_name, entry_point] : kEntryPoints)
        if (entry_name == name) return entry_point;
    // An unknown name yields a null pointer, which the caller has to test before calling through
    // it.
    return nullptr;
}

}  // namespace tessel
