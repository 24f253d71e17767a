// The base of the exceptions the pipeline throws while it is built.
#pragma once

#include <exception>

// Base of every exception the pipeline throws while it is being built.
// Thrown by value; carries no message of its own.
class zorvcException : public std::exception {
};
