// generate_standard_lookup_tables FILE: writes the standard tables' decoding
// trees, lookup and pair tables as a C++ source, so that the program starts with them
// built. Run by the build; the tables come from the same code that would
// build them at run time (zorvcStandardLookupTables::build).

#include <cstdio>
#include <memory>

#include "scan/decode/zorvcStandardLookupTables.h"

namespace {

using Lookup = zorvcHuffmanLookupTable;

// Entries go out in index order, because an entry's place in the array is the bit pattern it is
// looked up by. The cast makes the argument the type that %08x expects.
void writeEntries(std::FILE* out, const char* name, const zorvcHuffmanLookupTable::Entry* entries, std::size_t count)
{
    std::fprintf(out, "constexpr Entry %s[%zu] = {", name, count);
    for (std::size_t n = 0; n < count; ++n)
        std::fprintf(out, "%s0x%08x,", n % 8 == 0 ? "\n    " : " ", static_cast<unsigned int>(entries[n]));
    std::fprintf(out, "\n};\n\n");
}

// A table's entries, as its lookup gives them, under NAMEEntries.
template <typename Table>
void writeTableEntries(std::FILE* out, const char* name, const Table& table)
{
    // Element `bits` holds what lookup(bits) returns, so a constructor that copies the array index
    // for index gets the same table back.
    typename Table::Entry entries[Table::entryCount];
    for (unsigned int bits = 0; bits < Table::entryCount; ++bits)
        entries[bits] = table.lookup(bits);
    char entriesName[64];
    // main spells these names out again in its closing text: "yACPairs" becomes yACPairsEntries
    // here and must read the same there.
    std::snprintf(entriesName, sizeof entriesName, "%sEntries", name);
    writeEntries(out, entriesName, entries, Table::entryCount);
}

void writeLookup(std::FILE* out, const char* name, const Lookup& table)
{
    writeTableEntries(out, name, table);
    // An array of at least one, so that every table has a place for its second level.
    const std::size_t count = table.longerCodeCount();
    std::fprintf(out, "constexpr LongerCode %sLonger[%zu] = {", name, count == 0 ? 1 : count);
    for (std::size_t n = 0; n < count; ++n)
        std::fprintf(out, "%s{%u, 0x%02x},", n % 8 == 0 ? "\n    " : " ", table.longerCodes()[n].length,
                     table.longerCodes()[n].symbol);
    // With no longer codes the loop has written nothing, so this text supplies the single {0, 0}
    // element that the declared size of 1 calls for.
    std::fprintf(out, count == 0 ? "{0, 0}};\n\n" : "\n};\n\n");
}

// Nodes keep their order in nodeArray, and child0 and child1 are written as plain numbers,
// unchanged.
void writeTree(std::FILE* out, const char* name, const zorvcHuffmanTree& tree)
{
    std::fprintf(out, "constexpr Node %sNodes[%zu] = {", name, tree.nodeCount());
    for (std::size_t n = 0; n < tree.nodeCount(); ++n) {
        const zorvcHuffmanTree::Node& node = tree.nodeArray()[n];
        // The values are matched to Node's fields by position, so their order here has to follow
        // the order in which Node declares them.
        std::fprintf(out, "%s{%u, %u, %s, 0x%02x},", n % 4 == 0 ? "\n    " : " ", node.child0, node.child1,
                     node.isLeaf ? "true" : "false", node.value);
    }
    std::fprintf(out, "\n};\n\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: generate_standard_lookup_tables FILE\n");
        return 2;
    }
    // The pair tables hold their entry arrays by value, so the whole set is large and goes on the
    // heap.
    const std::unique_ptr<zorvcStandardLookupTables> tables(new zorvcStandardLookupTables);
    zorvcStandardLookupTables::build(*tables);
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // The three aliases come first because the arrays written next are declared with them.
    std::fprintf(out,
                 "// The standard tables' lookup and pair tables, written by generate_standard_lookup_tables.\n"
                 "#include \"scan/decode/zorvcStandardLookupTables.h\"\n\n"
                 "namespace {\n\n"
                 "using Entry = zorvcHuffmanLookupTable::Entry;\n"
                 "using Node = zorvcHuffmanTree::Node;\n"
                 "using LongerCode = zorvcHuffmanLookupTable::LongerCode;\n\n");
    // Each name is the prefix of the arrays that the closing text refers to, so renaming one means
    // changing both places.
    writeLookup(out, "yDC", tables->yDC);
    writeLookup(out, "yAC", tables->yAC);
    writeLookup(out, "uvDC", tables->uvDC);
    writeLookup(out, "uvAC", tables->uvAC);
    writeTableEntries(out, "yACPairs", tables->yACPairs);
    writeTableEntries(out, "uvACPairs", tables->uvACPairs);
    writeTree(out, "yDCTree", tables->yDCTree);
    writeTree(out, "yACTree", tables->yACTree);
    writeTree(out, "uvDCTree", tables->uvDCTree);
    writeTree(out, "uvACTree", tables->uvACTree);
    // The initializers are positional and must follow the member order of
    // zorvcStandardLookupTables. The arguments fill the placeholders in the same order: four
    // lookahead widths for %d, then four node counts for %zu.
    std::fprintf(out,
                 "}  // namespace\n\n"
                 "// Constant-initialized: in the program's data from the start.\n"
                 "const zorvcStandardLookupTables zorvcStandardLookupTables::generated = {\n"
                 "    zorvcHuffmanLookupTable(%d, yDCEntries, yDCLonger),\n"
                 "    zorvcHuffmanLookupTable(%d, yACEntries, yACLonger),\n"
                 "    zorvcHuffmanLookupTable(%d, uvDCEntries, uvDCLonger),\n"
                 "    zorvcHuffmanLookupTable(%d, uvACEntries, uvACLonger),\n"
                 "    zorvcCoefficientPairTable(yACPairsEntries),\n"
                 "    zorvcCoefficientPairTable(uvACPairsEntries),\n"
                 "    {yDCTreeNodes, %zu},\n"
                 "    {yACTreeNodes, %zu},\n"
                 "    {uvDCTreeNodes, %zu},\n"
                 "    {uvACTreeNodes, %zu},\n"
                 "};\n",
                 tables->yDC.lookaheadBits(), tables->yAC.lookaheadBits(), tables->uvDC.lookaheadBits(),
                 tables->uvAC.lookaheadBits(), tables->yDCTree.nodeCount(), tables->yACTree.nodeCount(),
                 tables->uvDCTree.nodeCount(), tables->uvACTree.nodeCount());
    // fclose writes out what is still buffered, so a failure at that point also gives exit status
    // 1.
    return std::fclose(out) == 0 ? 0 : 1;
}
