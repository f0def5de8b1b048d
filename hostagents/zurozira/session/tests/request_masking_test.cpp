#include "hostagents/zurozira/session/request_masking.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* request;
    const char* secrets[3]; // none of these may appear in the log form
    const char* kept[3];    // all of these must
};

// The log form keeps none of the case's secrets and all of its kept parts.
void expectMasked(const MaskCase& c, const std::string& masked)
{
    for (const char* secret : c.secrets) {
        if (secret != nullptr) {
            EXPECT_EQ(std::string::npos, masked.find(secret)) << masked;
        }
    }
    for (const char* kept : c.kept) {
        if (kept != nullptr) {
            EXPECT_NE(std::string::npos, masked.find(kept)) << masked;
        }
    }
}

TEST(RequestMaskingTest, SecretsAreMaskedWhateverTheirQuotingOrSpelling)
{
    const MaskCase cases[] = {
        // The classic forms.
        {"<r password=\"abcd\" jobname=\"j\"/>", {"abcd"}, {"password=\"****\"", "jobname=\"j\""}},
        {"<r options=\"user#bob|password#pw1|port#9\"/>", {"pw1"}, {"user#bob|password#***|port#9"}},
        {"<r TARGET_DBUSER_PASSWD=\"db1\" JovPassword=\"jv1\" CHAPPassword=\"ch1\"/>", {"db1", "jv1", "ch1"}, {}},
        // Forms a textual search misses: single quotes, blanks around "=", attribute last, other names.
        {"<r password = 'sq1'/>", {"sq1"}, {}},
        {"<r jobname=\"j\" password=\"last\"/>", {"last"}, {}},
        {"<r apppassword=\"a1\" appothercredential=\"c1\" authPassword=\"u1\"/>", {"a1", "c1", "u1"}, {}},
        {"<r><child secretKey=\"k1\" apiKey=\"k2\"/></r>", {"k1", "k2"}, {"<child"}},
        {"<r options=\"AppPassword #p2| x#1\"/>", {"p2"}, {"x#1"}},
        // A line break in a key is dropped from the log, where the key then reads as a secret one.
        {"<r><o>pass&#10;word#lf1|a#b</o></r>", {"lf1"}, {"password#***|a#b"}},
        // Element text of a secret element.
        {"<r><password type=\"encrypt\">enc1</password></r>", {"enc1"}, {"type=\"encrypt\""}},
        // NAS export identifiers.
        {"<r opcode=\"nasexport\" uuid=\"u-123\"/>", {"u-123"}, {"opcode=\"nasexport\""}},
        {"<r opcode=\"other\" uuid=\"u-123\"/>", {}, {"u-123"}},
        // Every "...uuid" of a NAS export request, wherever the opcode stands.
        {"<r><export opcode=\"nasexport\"/><vol vmuuid=\"v-77\" hostUuid=\"H-1\"/></r>", {"v-77"}, {"H-1"}},
        {"<r note='opcode=\"nasexport\"' uuid=\"u-456\"/>", {"u-456"}, {}},
        {"junk opcode=\"nasexport\" diskuuid=\"d-9\"", {"d-9"}, {}},
        // Any attribute of a secret element but its kind.
        {"<r><password type=\"encrypt\" value=\"ev1\"/></r>", {"ev1"}, {"type=\"encrypt\""}},
        {"junk <password type=\"encrypt\" value=\"ev2\"", {"ev2"}, {"type=\"encrypt\""}},
        // Not XML: still masked by a scan.
        {"junk password=\"nx1\" and more", {"nx1"}, {"junk"}},
        {"junk password='nx2", {"nx2"}, {}},
        {"junk options=password#nx3|user#bob", {"nx3"}, {"user#bob"}},
        {"<r password=\"nx4\"", {"nx4"}, {}},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.request);
        expectMasked(c, maskRequestForLog(c.request));
    }
}

TEST(RequestMaskingTest, MaskKeepsTheLengthAndTrimsTheRequest)
{
    EXPECT_EQ("<r password=\"****\"/>", maskRequestForLog("  \n<r password=\"abcd\"/>\n "));
    EXPECT_EQ("", maskRequestForLog(" \t\n"));
}

TEST(RequestMaskingTest, OptionListsMaskOnlySecretKeys)
{
    EXPECT_EQ("user#bob|password#***|port#9", maskOptionList("user#bob|password#abc|port#9"));
    EXPECT_EQ("secret#****", maskOptionList("secret#abcd"));
    EXPECT_EQ("nohash|key#*", maskOptionList("nohash|key#v"));
    EXPECT_EQ("", maskOptionList(""));
    // A doubled separator belongs to the value, as option lists are read: the whole value is the secret.
    EXPECT_EQ("password#******|port#9", maskOptionList("password#pa||ss|port#9"));
    EXPECT_EQ("key#***|", maskOptionList("key#a|||"));
    // The same in text that is no XML.
    EXPECT_EQ("<r o='pwd#****|x#y' <", maskRequestForLog("<r o='pwd#a||b|x#y' <"));
    // Element text keeps quotes and blanks in its keys: read so, the key below holds "password", and the masked
    // text, should it parse, shows no secret.
    EXPECT_EQ("<r><o>c\" password=\"*\"n#*</o><", maskRequestForLog("<r><o>c\" password=\"x\"n#y</o><"));
    // A quote of the other kind inside a quoted value, or any quote in element text, is part of the secret: the
    // bytes that kept the text from parsing are masked with it, so what is logged parses and shows none of it.
    EXPECT_EQ("<r opts=\"user#u|password#*****\"/>", maskRequestForLog("<r opts=\"user#u|password#p\xa8\x83='\"/>"));
    EXPECT_EQ("<r><o>pass||wd#a|password||x#*</o><", maskRequestForLog("<r><o>pass||wd#a|password||x#b</o><"));
    EXPECT_EQ("<r o=\"pwd>x#*\" <", maskRequestForLog("<r o=\"pwd>x#y\" <"));
    EXPECT_EQ("<r>pwd>x#*</r><", maskRequestForLog("<r>pwd>x#y</r><"));
    EXPECT_EQ("<r><o>password#*****</o><", maskRequestForLog("<r><o>password#a'\xa8\"b</o><"));
}

TEST(RequestMaskingTest, AStrayQuoteInTextThatIsNoXmlHidesNoLaterSecret)
{
    // The quote after "o=" opens no value: the attribute of the secret element after the "<" is still masked.
    EXPECT_EQ("<r><t>o=\"x</t><key a=\"*\">*</key></r><",
              maskRequestForLog("<r><t>o=\"x</t><key a=\"b\">k</key></r><"));
    // A name in letters beyond ASCII is a name: the value of the secret element's attribute is masked.
    EXPECT_EQ("<credential a=\"*\" n\xd3\x9f=\"*\"/><", maskRequestForLog("<credential a=\"<\" n\xd3\x9f=\"n\"/><"));
    // The text of a secret element after a child of its own is masked too.
    EXPECT_EQ("<r><key>*<key>*</key>*</key>x</r><", maskRequestForLog("<r><key>a<key>b</key>c</key>x</r><"));
}

TEST(RequestMaskingTest, MaskBetweenMarkers)
{
    EXPECT_EQ("a password=\"****\" b", maskBetween("a password=\"abcd\" b", "password=\"", "\" "));
    // No end marker after the start: masked to the end of the text.
    EXPECT_EQ("password=\"*******", maskBetween("password=\"abcd\"/>", "password=\"", "\" "));
    EXPECT_EQ("p#**|p#**|", maskBetween("p#ab|p#cd|", "p#", "|"));
    EXPECT_EQ("p#****", maskBetween("p#ab|c", "p#", ""));
    EXPECT_EQ("text", maskBetween("text", "", "|"));
}

TEST(RequestMaskingTest, MaskingInPlaceKeepsEveryOtherByteWhereItStands)
{
    const MaskCase cases[] = {
        {"<r   AppPassword = 'a1'  user=\"bob\"/>", {"a1"}, {"user=\"bob\""}},
        {"<r><secretKey>k1</secretKey><n>x</n></r>", {"k1"}, {"<n>x</n>"}},
        {"<r options=\"user#bob|chapsecret#c1|port#9\"/>", {"c1"}, {"user#bob", "port#9"}},
        {"<r><password type=\"encrypt\" value=\"e1\"/></r>", {"e1"}, {"type=\"encrypt\""}},
        {"no secrets here", {}, {"no secrets here"}},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string text = c.request;
        const std::string masked = maskSecretsKeepingLength(text);
        ASSERT_EQ(masked.size(), text.size());
        for (size_t i = 0; i < text.size(); ++i)
            EXPECT_TRUE(masked[i] == text[i] || masked[i] == '*') << i;
        expectMasked(c, masked);
    }
}

TEST(RequestMaskingTest, SecretNames)
{
    for (const char* name :
         {"password", "PASSWD", "CHAPPassword", "apiKey", "clientSecret", "appothercredential", "pwd"})
        EXPECT_TRUE(isSecretName(name)) << name;
    for (const char* name : {"jobname", "user", "path", "options", ""})
        EXPECT_FALSE(isSecretName(name)) << name;
}

} // namespace
