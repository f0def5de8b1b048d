-- The paths of the disks of the disk group named by the argument, one a line.
WHENEVER SQLERROR EXIT SQL.SQLCODE
select d.path from v$asm_disk d, v$asm_diskgroup g where d.group_number = g.group_number and g.name = upper('&1');
