-- The ASM instance's version (before 18c).
WHENEVER SQLERROR EXIT SQL.SQLCODE
select version from v$instance;
