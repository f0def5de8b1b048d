#include "hostagents/zurozira/common/secret_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecretNamesTest, MountOptionsHideTheValuesOfSecretOptionsOnly)
{
    struct Case {
        const char* options;
        const char* logged;
    } cases[] = {
        {"rw,vers=3", "rw,vers=3"},
        {"ro,username=u,password=topsecret,domain=CORP", "ro,username=u,password=*********,domain=CORP"},
        // Any letter case, any option whose name holds a secret word, the last option of the text, an empty value.
        {"PassWord=ab,sec=krb5,krb5key=k1", "PassWord=**,sec=krb5,krb5key=**"},
        {"credentials=/etc/c,pass=", "credentials=******,pass="},
        {"pwd=", "pwd="},
        // The account written with its password.
        {"user=bob%hunter2,uid=0", "user=bob%*******,uid=0"},
        {"USERNAME=bob%p,%x", "USERNAME=bob%*,%x"},
        // A secret word as a flag, or in a value only, hides nothing: there is no value to hide.
        {"password,noacl,file_mode=key", "password,noacl,file_mode=key"},
        {"", ""},
        {",,password=x,", ",,password=*,"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.logged, maskMountOptions(c.options)) << c.options;
}

} // namespace
