/*
 * Checks how named values are read from XML, protected, completed and copied. A helper parses a
 * text and builds the collection from the resulting element, and the tests then compare lookups,
 * counts and whole maps. Missing and empty values look alike through getValue, so the count and
 * getAll are used to tell them apart.
 */
#include "hostagents/zurozira/model/records/name_value_collection.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"

#include <gtest/gtest.h>

namespace {

NameValueCollection readCollection(const char* xml)
{
    // The element lives only in this function; the collection can outlive it because it keeps its
    // own copies of the texts.
    XmlCommand element;
    element.parse(xml);
    return NameValueCollection(&element);
}

} // namespace

TEST(NameValueCollection, ReadsChildrenFirstValueWins)
{
    // The second "a" must lose to the first. "c" is empty and so needs no encryption, and
    // "Encrypt" with a capital does not match the type, so "d" stays as written.
    NameValueCollection values =
        readCollection("<provisioning-options><a>1</a><a>2</a><b/><c type=\"encrypt\"/><d type=\"Encrypt\">plain</d>"
                       "<e type=\"encrypt\">secret value</e></provisioning-options>");
    struct Case {
        const char *name, *value;
    } cases[] = {{"a", "1"}, {"b", "dflt"}, {"c", "dflt"}, {"d", "plain"}, {"missing", "dflt"}};
    for (const Case& c : cases)
        EXPECT_EQ(values.getValue(c.name, "dflt"), c.value) << c.name;
    // The five are a, b, c, d and e: the repeated "a" adds nothing, while the empty "b" and "c" do
    // count.
    EXPECT_EQ(values.getCount(), 5u);
    EXPECT_EQ(values.getAll().at("c"), "");
    // Kept protected, and given back in the clear only by decryption.
    std::string stored = values.getValue("e", "");
    EXPECT_NE(stored, "secret value");
    EXPECT_EQ(decryptString(stored), "secret value");

    EXPECT_EQ(NameValueCollection(nullptr).getCount(), 0u);
    // The result of parse is ignored by the helper, so a broken text has to end as an empty
    // collection, not as a failure.
    EXPECT_EQ(readCollection("<broken").getCount(), 0u);
}

TEST(NameValueCollection, SecretThatCannotBeProtectedIsLeftOut)
{
    // One byte above the limit, so that encryption returns nothing. The expected count of 0 shows
    // that the name is dropped too, not stored with an empty value.
    std::string xml = "<o><p type=\"encrypt\">" + std::string(kMaxProtectedPlainBytes + 1, 'x') + "</p></o>";
    NameValueCollection values = readCollection(xml.c_str());
    EXPECT_EQ(values.getCount(), 0u);
}

TEST(NameValueCollection, AddRemoveAndCollections)
{
    NameValueCollection values;
    values.add("", "x");
    values.add("k", "first");
    values.add("k", "second");
    values.add("shared", "own");
    EXPECT_EQ(values.getCount(), 2u);
    EXPECT_EQ(values.getValue("k", ""), "first");
    values.remove("");
    EXPECT_EQ(values.getCount(), 2u);

    // Never added: the collection's own values, without its sub-collections.
    NameValueCollection fallback = values.getCollection("obj");
    EXPECT_EQ(fallback.getAll(), values.getAll());

    NameValueCollection object;
    object.add("shared", "object");
    object.add("only", "1");
    values.addCollection("obj", object);
    NameValueCollection later;
    later.add("only", "2");
    // The name is taken by now, so this call changes nothing and "only" stays "1".
    values.addCollection("obj", later);
    NameValueCollection stored = values.getCollection("obj");
    EXPECT_EQ(stored.getValue("shared", ""), "object");
    EXPECT_EQ(stored.getValue("only", ""), "1");
    // "k" was never in the object; it was filled in from the outer collection when the object was
    // stored.
    EXPECT_EQ(stored.getValue("k", ""), "first");

    // A copy takes the values only; assignment takes the sub-collections too.
    NameValueCollection copy(values);
    // The copy has no "obj", so getCollection falls back to the copy's own values and finds "own".
    EXPECT_EQ(copy.getCollection("obj").getValue("shared", ""), "own");
    NameValueCollection assigned;
    assigned = values;
    EXPECT_EQ(assigned.getCollection("obj").getValue("shared", ""), "object");

    values.remove("k");
    EXPECT_EQ(values.getValue("k", "gone"), "gone");
}
