-- The ASM instance's full version (18c and later).
WHENEVER SQLERROR EXIT SQL.SQLCODE
select version_full from v$instance;
