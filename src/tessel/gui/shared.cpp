/*
 * Keeps the one brush and the one font that the program's windows and controls have in common, and
 * builds the module that carries its icon and accelerator. The getters and setters go through two
 * templates that take a pointer to the wanted member, so both objects are read and changed under
 * one lock.
 */
#include "tessel/gui/shared.hpp"

#include <mutex>

#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

struct SharedObjects {
    std::mutex lock;
    platform::BrushPtr background;
    platform::FontPtr link_font;
};

SharedObjects& Shared() {
    static SharedObjects shared;
    return shared;
}

template <class T>
std::shared_ptr<T> ReadShared(std::shared_ptr<T> SharedObjects::*member) {
    // The pointer is copied while the lock is held, so the caller's copy keeps its object alive
    // even when another thread assigns a new one right after.
    SharedObjects& shared = Shared();
    std::lock_guard guard(shared.lock);
    return shared.*member;
}

template <class T>
std::shared_ptr<T> AssignShared(std::shared_ptr<T> SharedObjects::*member, const Value& v) {
    SharedObjects& shared = Shared();
    std::lock_guard guard(shared.lock);
    platform::AssignObject(shared.*member, v);
    // Read back under the same lock, so the answer is the object stored now, which is the earlier
    // one when the value was ignored.
    return shared.*member;
}

}  // namespace

platform::BrushPtr SharedBackgroundBrush() {
    return ReadShared(&SharedObjects::background);
}
platform::BrushPtr SharedBackgroundBrush(const Value& v) {
    return AssignShared(&SharedObjects::background, v);
}
platform::FontPtr SharedLinkFont() {
    return ReadShared(&SharedObjects::link_font);
}
platform::FontPtr SharedLinkFont(const Value& v) {
    return AssignShared(&SharedObjects::link_font, v);
}

const platform::Module& ProgramModule() {
    static const platform::Module module = [] {
        platform::Module m;
        m.AddIcon("QUENDIXINFOICON");
        m.AddAccelerators("WindowClose", {{kEscapeKey, kWindowCloseCommand}});
        return m;
    }();
    return module;
}

bool IsWindowCloseCommand(const platform::Event& event) {
    // With the command 14465 in the low word and 1 in the high word, the parameter is 65536 +
    // 14465 = 80001.
    return event.Message() == platform::msg::kCommand &&
           event.WParam() ==
               platform::MakeLong(kWindowCloseCommand, platform::msg::kFromAccelerator);
}

QuendixInfoIcon::QuendixInfoIcon() : Icon(ProgramModule(), "QUENDIXINFOICON") {}

void ApplyWindowLook(platform::Window& window, bool escape_closes) {
    if (escape_closes)
        window.Accelerator(
            std::make_shared<platform::AcceleratorTable>(ProgramModule(), "WindowClose"));
    window.Background(SharedBackgroundBrush());
    window.SmallIcon(std::make_shared<QuendixInfoIcon>());
}

const bool QuendixInfoIcon::kRegistered =
    ClassDef<QuendixInfoIcon>("QuendixInfoIcon", "Icon").Register();

}  // namespace tessel
