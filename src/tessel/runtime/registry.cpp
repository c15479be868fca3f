/*
 * Resolves late-bound sends, field access and creation by class name against a table of registered
 * classes, and passes what it cannot resolve to one replaceable failure handler. An object is
 * first mapped to a ClassInfo by its dynamic type; the member is then searched from that class up
 * its base chain, and the function found is called. The handler and the cache of unregistered
 * types have their own mutexes, but the name and type tables are read without a lock, so
 * registration must not run alongside lookups on other threads.
 */
#include "tessel/runtime/registry.hpp"

#include <mutex>

#include "tessel/runtime/startup.hpp"

namespace tessel {

namespace {

std::mutex& HandlerLock() {
    static std::mutex lock;
    return lock;
}

LateBoundFailureHandler& Handler() {
    static LateBoundFailureHandler handler;
    return handler;
}

LateBoundFailureHandler InstalledHandler() {
    std::lock_guard guard(HandlerLock());
    // Returns a copy, so the handler runs outside the lock and may itself cause another late-bound
    // failure or replace the handler.
    return Handler();
}

Value Fail(std::string operation, std::string description, Symbol target, Array args) {
    LateBoundFailureHandler handler = InstalledHandler();
    if (!handler) {
        // A failure before start-up: the library's first use starts it.
        Startup();
        handler = InstalledHandler();
    }
    // With no handler even after start-up, the failure just yields nil.
    if (!handler) return Value();
    return handler(
        LateBoundFailure{std::move(operation), std::move(description), target, std::move(args)});
}

const ClassInfo* ClassOf(const ObjectPtr& object) {
    return object ? ClassRegistry::Instance().ClassOf(*object) : nullptr;
}

}  // namespace

ClassRegistry& ClassRegistry::Instance() {
    // Built on first use, so classes that register from static initialisers find it ready.
    static ClassRegistry registry;
    return registry;
}

void ClassRegistry::Register(ClassInfo info) {
    // Copied before info is moved from, because both tables need the name.
    const Symbol name = info.name;
    by_type_[info.type] = name;
    by_name_.insert_or_assign(name, std::move(info));
    std::lock_guard guard(derived_lock_);
    derived_.clear();  // a nearer base may just have come
}

// Counts the class itself and its registered bases, so a class with one base gives 2. A base name
// that is not registered ends the chain, and the bound on the table size ends the walk if base
// names form a cycle.
std::size_t ClassRegistry::Depth(const ClassInfo& cls) const {
    std::size_t depth = 0;
    for (const ClassInfo* c = &cls; c && depth <= by_name_.size();
         c = c->base.IsNull() ? nullptr : Find(c->base))
        ++depth;
    return depth;
}

// Tries the exact type, then the cache, then the full walk. The lock is not held during the walk,
// so two threads may both do it for the same type; the first emplace stays.
const ClassInfo* ClassRegistry::ClassOf(const Object& object) const {
    const std::type_index type(typeid(object));
    if (const ClassInfo* own = Find(type)) return own;
    {
        std::lock_guard guard(derived_lock_);
        if (const auto it = derived_.find(type); it != derived_.end()) return it->second;
    }
    // A walk over the registered classes, once per unregistered class: the deepest one the
    // object is an instance of is its nearest registered base.
    const ClassInfo* nearest = nullptr;
    std::size_t nearest_depth = 0;
    for (const auto& [name, cls] : by_name_) {
        if (!cls.is_instance || !cls.is_instance(object)) continue;
        const std::size_t depth = Depth(cls);
        // Equal depths go to the smaller name, so the answer does not depend on the iteration
        // order of the unordered map.
        if (depth > nearest_depth ||
            (depth == nearest_depth && nearest && name.Name() < nearest->name.Name())) {
            nearest = &cls;
            nearest_depth = depth;
        }
    }
    std::lock_guard guard(derived_lock_);
    // A null result is cached too, which spares a type without a registered base further walks
    // until the next Register clears the cache.
    derived_.emplace(type, nearest);
    return nearest;
}

const ClassInfo* ClassRegistry::Find(Symbol name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
}

const ClassInfo* ClassRegistry::Find(std::type_index type) const {
    const auto it = by_type_.find(type);
    return it == by_type_.end() ? nullptr : Find(it->second);
}

// The search starts at the class itself, so a derived class's method hides one of the same name in
// its base.
const MethodFn* ClassRegistry::FindMethod(const ClassInfo& cls, Symbol method) const {
    for (const ClassInfo* c = &cls; c; c = c->base.IsNull() ? nullptr : Find(c->base)) {
        const auto it = c->methods.find(method);
        if (it != c->methods.end()) return &it->second;
    }
    return nullptr;
}

const FieldAccess* ClassRegistry::FindField(const ClassInfo& cls, Symbol field) const {
    for (const ClassInfo* c = &cls; c; c = c->base.IsNull() ? nullptr : Find(c->base)) {
        const auto it = c->fields.find(field);
        if (it != c->fields.end()) return &it->second;
    }
    return nullptr;
}

bool ClassRegistry::IsKindOf(const ClassInfo& cls, Symbol ancestor) const {
    for (const ClassInfo* c = &cls; c; c = c->base.IsNull() ? nullptr : Find(c->base))
        if (c->name == ancestor) return true;
    return false;
}

LateBoundFailureHandler SetLateBoundFailureHandler(LateBoundFailureHandler handler) {
    std::lock_guard guard(HandlerLock());
    std::swap(Handler(), handler);
    return handler;
}

Value Send(const ObjectPtr& object, Symbol method, Array args) {
    const ClassInfo* cls = ClassOf(object);
    if (!cls) return Fail("Send", "no object of a registered class", method, std::move(args));
    const ClassRegistry& registry = ClassRegistry::Instance();
    // Methods come before properties, so a property sharing a method's name is not reached by a
    // send.
    if (const MethodFn* fn = registry.FindMethod(*cls, method)) return (*fn)(*object, args);
    // A property answers a send of its name: no argument reads it, one argument assigns it.
    if (const FieldAccess* field = registry.FindField(*cls, method)) {
        // On a read-only property the argument is ignored and the current value returned, whereas
        // IVarPut reports a failure.
        if (!args.empty() && field->set) field->set(*object, args.front());
        return field->get(*object);
    }
    return Fail("Send", "no exported method", method, std::move(args));
}

Value IVarGet(const ObjectPtr& object, Symbol field) {
    const ClassInfo* cls = ClassOf(object);
    const FieldAccess* access = cls ? ClassRegistry::Instance().FindField(*cls, field) : nullptr;
    if (!access) return Fail("IVarGet", "no exported variable", field, {});
    return access->get(*object);
}

Value IVarPut(const ObjectPtr& object, Symbol field, const Value& value) {
    const ClassInfo* cls = ClassOf(object);
    const FieldAccess* access = cls ? ClassRegistry::Instance().FindField(*cls, field) : nullptr;
    if (!access || !access->set) return Fail("IVarPut", "no exported variable", field, {value});
    access->set(*object, value);
    // Reads the field back instead of returning the argument, since the setter may have kept the
    // old value, as it does for a wrong kind in ClassDef::Field.
    return access->get(*object);
}

ObjectPtr CreateInstance(Symbol class_name, Array args) {
    const ClassInfo* cls = ClassRegistry::Instance().Find(class_name);
    if (!cls || !cls->factory) {
        // The handler's answer is taken as the object, so a handler can supply a substitute.
        return Fail("CreateInstance", "unknown class", class_name, std::move(args)).AsObject();
    }
    return cls->factory(args);
}

bool IsInstanceOf(const ObjectPtr& object, Symbol class_name) {
    const ClassInfo* cls = ClassOf(object);
    return cls && ClassRegistry::Instance().IsKindOf(*cls, class_name);
}

// Properties do not count, although Send accepts their names. A null object gives false without
// calling the failure handler.
bool IsMethod(const ObjectPtr& object, Symbol method) {
    const ClassInfo* cls = ClassOf(object);
    return cls && ClassRegistry::Instance().FindMethod(*cls, method) != nullptr;
}

Symbol String2Symbol(std::string_view text) {
    return Symbol(text);
}

}  // namespace tessel
