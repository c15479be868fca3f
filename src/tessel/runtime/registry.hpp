#pragma once
// The class registry: every class enters its name, base, factory, methods and fields, so that
// late-bound sends, field reads and writes and creation by class name reach the same code as
// typed calls.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include "tessel/runtime/value.hpp"

namespace tessel {

using MethodFn = std::function<Value(Object& self, Array& args)>;

struct FieldAccess {
    std::function<Value(const Object& self)> get;
    std::function<void(Object& self, const Value& v)> set;  // empty: read-only
};

struct ClassInfo {
    Symbol name;
    Symbol base;  // null symbol: no base class within the system
    std::type_index type = typeid(void);
    std::function<ObjectPtr(Array& args)> factory;  // empty: cannot be created by name
    // True for an object of this class or of any class derived from it.
    std::function<bool(const Object& object)> is_instance;
    std::unordered_map<Symbol, MethodFn> methods;
    std::unordered_map<Symbol, FieldAccess> fields;
};

class ClassRegistry {
  public:
    static ClassRegistry& Instance();

    void Register(ClassInfo info);
    const ClassInfo* Find(Symbol name) const;
    const ClassInfo* Find(std::type_index type) const;
    // The class an object answers as: its own when registered; for an object of a class the
    // program derived without registering it, its nearest registered base (the registered class
    // it is an instance of with the longest base chain). Null when it derives from none.
    const ClassInfo* ClassOf(const Object& object) const;
    // Look a member up along the base chain.
    const MethodFn* FindMethod(const ClassInfo& cls, Symbol method) const;
    const FieldAccess* FindField(const ClassInfo& cls, Symbol field) const;
    // True when cls is the class named `ancestor` or derives from it.
    bool IsKindOf(const ClassInfo& cls, Symbol ancestor) const;

  private:
    ClassRegistry() = default;
    std::size_t Depth(const ClassInfo& cls) const;
    std::unordered_map<Symbol, ClassInfo> by_name_;
    std::unordered_map<std::type_index, Symbol> by_type_;
    // Unregistered classes met so far and the registered class each answers as.
    mutable std::mutex derived_lock_;
    mutable std::unordered_map<std::type_index, const ClassInfo*> derived_;
};

// Builds one class's registration:
//   const bool kRegistered = ClassDef<CSocket>("CSocket")
//       .Property("Timeout", [](const CSocket& s) { return Value(s.Timeout()); },
//                 [](CSocket& s, const Value& v) { s.Timeout(v); })
//       .Method("Connect", [](CSocket& s, Array& a) { return Value(s.Connect(Arg(a, 1))); })
//       .Register();
template <class T>
class ClassDef {
  public:
    explicit ClassDef(std::string_view name, std::string_view base = {}) {
        info_.name = Symbol(name);
        if (!base.empty()) info_.base = Symbol(base);
        info_.type = typeid(T);
        info_.is_instance = [](const Object& object) {
            return dynamic_cast<const T*>(&object) != nullptr;
        };
        if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
            info_.factory = [](Array&) -> ObjectPtr { return std::make_shared<T>(); };
    }

    ClassDef& Factory(std::function<ObjectPtr(Array& args)> f) {
        info_.factory = std::move(f);
        return *this;
    }
    ClassDef& Method(std::string_view name, std::function<Value(T& self, Array& args)> fn) {
        info_.methods[Symbol(name)] = [fn = std::move(fn)](Object& self, Array& args) {
            return fn(static_cast<T&>(self), args);
        };
        return *this;
    }
    ClassDef& Property(std::string_view name, std::function<Value(const T& self)> get,
                       std::function<void(T& self, const Value& v)> set = {}) {
        FieldAccess access;
        access.get = [get = std::move(get)](const Object& self) {
            return get(static_cast<const T&>(self));
        };
        if (set)
            access.set = [set = std::move(set)](Object& self, const Value& v) {
                set(static_cast<T&>(self), v);
            };
        info_.fields[Symbol(name)] = std::move(access);
        return *this;
    }
    // A public data member; a value of the wrong kind leaves it unchanged.
    template <class M>
    ClassDef& Field(std::string_view name, M T::*member) {
        return Property(
            name, [member](const T& self) { return Value(self.*member); },
            [member](T& self, const Value& v) { AssignIfKind(self.*member, v); });
    }
    bool Register() {
        ClassRegistry::Instance().Register(std::move(info_));
        return true;
    }

  private:
    template <class M>
    struct IsSharedPtr : std::false_type {};
    template <class E>
    struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {};

    template <class M>
    static void AssignIfKind(M& target, const Value& v) {
        if constexpr (std::is_same_v<M, bool>) {
            if (v.IsLogical()) target = v.AsBool();
        } else if constexpr (std::is_integral_v<M>) {
            if (v.IsNumber()) target = static_cast<M>(v.AsInt());
        } else if constexpr (std::is_floating_point_v<M>) {
            if (v.IsNumber()) target = static_cast<M>(v.AsDouble());
        } else if constexpr (std::is_same_v<M, std::string>) {
            if (v.IsString()) target = v.AsString();
        } else if constexpr (std::is_same_v<M, Date>) {
            if (v.IsDate()) target = v.AsDate();
        } else if constexpr (std::is_same_v<M, Array>) {
            if (v.IsArray()) target = v.AsArray();
        } else if constexpr (std::is_same_v<M, Value>) {
            target = v;
        } else if constexpr (IsSharedPtr<M>::value) {
            auto p = v.As<typename M::element_type>();
            if (p || v.IsNil()) target = std::move(p);
        }
    }
    ClassInfo info_;
};

// The argument at 1-based position n, nil when absent.
inline const Value& Arg(const Array& args, std::size_t n) {
    static const Value nil;
    return n >= 1 && n <= args.size() ? args[n - 1] : nil;
}

// Late-bound operations. A missing target (no object, unknown class, method or field) is a
// run-time error: it is reported through the late-bound failure handler, whose answer becomes
// the result.
struct LateBoundFailure {
    std::string operation;    // "Send", "IVarGet", "IVarPut", "CreateInstance"
    std::string description;  // what was missing
    Symbol target;            // method, field or class name
    Array args;
};
using LateBoundFailureHandler = std::function<Value(const LateBoundFailure&)>;
// Installs the handler (the error machinery installs one at start-up); returns the old one.
LateBoundFailureHandler SetLateBoundFailureHandler(LateBoundFailureHandler handler);

Value Send(const ObjectPtr& object, Symbol method, Array args = {});
Value IVarGet(const ObjectPtr& object, Symbol field);
Value IVarPut(const ObjectPtr& object, Symbol field, const Value& value);
ObjectPtr CreateInstance(Symbol class_name, Array args = {});
bool IsInstanceOf(const ObjectPtr& object, Symbol class_name);
bool IsMethod(const ObjectPtr& object, Symbol method);
Symbol String2Symbol(std::string_view text);

}  // namespace tessel
