-- The operating system's size in MB of the device named by the argument (its "'" doubled).
WHENEVER SQLERROR EXIT SQL.SQLCODE
select os_mb from v$asm_disk where path = '&1';
