-- Dismounts the disk group named by the argument (an ASM name).
WHENEVER SQLERROR EXIT SQL.SQLCODE
alter diskgroup &1 dismount;
