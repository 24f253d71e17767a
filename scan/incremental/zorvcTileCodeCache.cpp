// The coded bits of every tile of the store, kept from frame to frame.
#include "scan/incremental/zorvcTileCodeCache.h"

#include <cstring>
#include <new>

void zorvcTileCodeCache::reset(std::size_t tiles)
{
    arenaUsed = 0;
    liveBytes = 0;
    try {
        tileCodes.assign(tiles, TileCode{});
        byteCounts.assign(tiles, 0);
    } catch (const std::bad_alloc&) {
        tileCodes.clear();
        byteCounts.clear();
    }
}

void zorvcTileCodeCache::invalidateAll()
{
    for (TileCode& code : tileCodes)
        code.valid = false;
}

unsigned char* zorvcTileCodeCache::beginTile()
{
    const std::size_t needed = arenaUsed + maxTileBytes + slackBytes;
    if (arena.size() < needed) {
        try {
            arena.resize(needed + needed / 2);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return arena.data() + arenaUsed;
}

void zorvcTileCodeCache::commitTile(std::size_t tile, const TileCode& code, std::size_t bytes)
{
    liveBytes += bytes;
    liveBytes -= byteCounts[tile];
    byteCounts[tile] = static_cast<std::uint32_t>(bytes);
    tileCodes[tile] = code;
    tileCodes[tile].offset = static_cast<std::uint32_t>(arenaUsed);
    tileCodes[tile].valid = true;
    arenaUsed += bytes;
}

void zorvcTileCodeCache::compactIfWorthIt()
{
    // Compacting copies every live byte; waiting until the stale bytes
    // outweigh the live ones keeps that copy below one byte per byte
    // appended.
    if (arenaUsed < 2 * liveBytes + 65536)
        return;
    try {
        if (spare.size() < arena.size())
            spare.resize(arena.size());
    } catch (const std::bad_alloc&) {
        return;  // stays as it is; only room is lost
    }
    std::size_t used = 0;
    for (std::size_t tile = 0; tile < tileCodes.size(); ++tile) {
        TileCode& code = tileCodes[tile];
        const std::size_t bytes = byteCounts[tile];
        if (bytes != 0)
            std::memcpy(spare.data() + used, arena.data() + code.offset, bytes);
        code.offset = static_cast<std::uint32_t>(used);
        used += bytes;
    }
    arena.swap(spare);
    arenaUsed = used;
}

std::size_t zorvcTileCodeCache::memoryBytes() const
{
    return tileCodes.capacity() * sizeof(TileCode) + byteCounts.capacity() * sizeof(std::uint32_t) +
           arena.capacity() + spare.capacity();
}
