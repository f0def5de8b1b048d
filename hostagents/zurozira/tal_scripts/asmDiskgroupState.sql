-- The state of the disk group named by the argument (mounted, dismounted ...); nothing when there is none.
WHENEVER SQLERROR EXIT SQL.SQLCODE
select lower(state) from v$asm_diskgroup where name = upper('&1');
