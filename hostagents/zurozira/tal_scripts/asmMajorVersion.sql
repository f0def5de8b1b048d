-- The ASM instance's major version: the digits before the first dot of its version.
WHENEVER SQLERROR EXIT SQL.SQLCODE
select substr(version, 1, instr(version, '.') - 1) from v$instance;
