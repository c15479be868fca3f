#pragma once
// Shorthands for the class registrations of the message classes.

#include "tessel/runtime/registry.hpp"

// A property with a getter and a setter under one name.
#define TESSEL_PROPERTY(Class, Name)                                           \
    .Property(                                                                 \
        #Name, [](const Class& self) { return ::tessel::Value(self.Name()); }, \
        [](Class& self, const ::tessel::Value& v) { self.Name(v); })

// A property with a getter only.
#define TESSEL_READ_PROPERTY(Class, Name) \
    .Property(#Name, [](const Class& self) { return ::tessel::Value(self.Name()); })
