// Registry checks when something inside them fails. Allocation is the one failure every step of
// a check can meet, so this program replaces the global allocation functions and can make them
// fail on demand for the calling thread.

#include "foundation/ovraRegistryTools.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

namespace {

thread_local bool tFailAllocations = false;
thread_local int tFailedAllocations = 0;

void* Allocate(std::size_t size)
{
    if (tFailAllocations) {
        ++tFailedAllocations;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

// Allocations fail on this thread while the object lives.
class TFailingAllocations final
{
public:
    TFailingAllocations() { tFailAllocations = true; }
    ~TFailingAllocations() { tFailAllocations = false; }
    TFailingAllocations(const TFailingAllocations&) = delete;
    TFailingAllocations& operator=(const TFailingAllocations&) = delete;
};

const QString kKey = QStringLiteral("Software\\ovra\\Failures");

TEST(RegistryFailures, ValueExistsAnswersFalseWhenTheCheckFails)
{
    ASSERT_TRUE(
        RegistryWriteString(HKEY_CURRENT_USER, kKey, false, QStringLiteral("Restart"), QStringLiteral("1")));
    ASSERT_TRUE(RegistryValueExists(HKEY_CURRENT_USER, kKey, false, QStringLiteral("Restart")));
    bool exists = true;
    tFailedAllocations = 0;
    {
        const TFailingAllocations failing;
        exists = RegistryValueExists(HKEY_CURRENT_USER, kKey, false, QStringLiteral("Restart"));
    }
    ASSERT_GT(tFailedAllocations, 0) << "the check allocated nothing, so nothing failed";
    EXPECT_FALSE(exists);
    // The failure left nothing behind.
    EXPECT_TRUE(RegistryValueExists(HKEY_CURRENT_USER, kKey, false, QStringLiteral("Restart")));
}

} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}

void* operator new[](std::size_t size)
{
    return Allocate(size);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}
