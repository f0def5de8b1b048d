-- The state of the disk group that holds the device named by the argument (its "'" doubled).
WHENEVER SQLERROR EXIT SQL.SQLCODE
select lower(g.state) from v$asm_diskgroup g, v$asm_disk d where d.group_number = g.group_number and d.path = '&1';
